import { useEffect, useState } from "preact/hooks";

/** False until `ms` have passed since mount, so quick answers cause no flicker. */
export function useDelayed(ms: number): boolean {
  const [shown, setShown] = useState(ms <= 0);
  useEffect(() => {
    if (ms <= 0) return;
    const timer = setTimeout(() => setShown(true), ms);
    return () => clearTimeout(timer);
  }, [ms]);
  return shown;
}
