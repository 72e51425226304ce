import { useEffect, useRef } from "preact/hooks";

/** True while the component is shown: an answer that arrives after it has gone is dropped. */
export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
