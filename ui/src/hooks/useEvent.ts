import { useEffect, useRef } from "react";
import { listen, type Unlisten } from "../bridge";
import { uiLog, type Fields } from "../lib/uiLog";

/**
 * Subscribes to a named event while the component is mounted. A subscription that
 * completes after the component has gone is released at once; a failure to subscribe
 * is logged with the caller's text and the screen works on without the events.
 */
export function useEvent<T>(
  name: string,
  handler: (payload: T) => void,
  failure: { message: string; fields: Fields },
  enabled = true,
): void {
  const ref = useRef(handler);
  ref.current = handler;
  const failureRef = useRef(failure);
  failureRef.current = failure;

  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    let unlisten: Unlisten | null = null;
    listen<T>(name, (p) => {
      if (!gone) ref.current(p);
    })
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      })
      .catch((e) => {
        if (!gone) uiLog.warn(failureRef.current.message, { ...failureRef.current.fields, error: e, event: name });
      });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [name, enabled]);
}

/** A ref that tells whether the component is still mounted, for late answers. */
export function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
