/** The line above the signed-in views that offers and follows an update. */
export function UpdateBar() {
  return null;
}
