// The style sheet as its text (the test bundler's text loader).
declare module "*.css" {
  const text: string;
  export default text;
}
