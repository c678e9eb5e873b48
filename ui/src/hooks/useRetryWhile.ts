import { useEffect, useRef } from "react";

/**
 * While `active`, calls `retry` when the browser reports it is online again and every
 * `everyMs` unless the browser reports it is offline.
 */
export function useRetryWhile(active: boolean, retry: () => void, everyMs: number): void {
  const ref = useRef(retry);
  ref.current = retry;
  useEffect(() => {
    if (!active) return;
    const online = () => ref.current();
    window.addEventListener("online", online);
    const iv = setInterval(() => {
      if (navigator.onLine !== false) ref.current();
    }, everyMs);
    return () => {
      window.removeEventListener("online", online);
      clearInterval(iv);
    };
  }, [active, everyMs]);
}
