// The upload speed of the run in flight, from its "sync-throughput" events.
import { useEffect, useRef, useState } from "react";
import { n } from "../lib/syncTypes";
import { dropStale, keepRecent, speedOf, WINDOW_MS, type Sample, type Speed } from "../lib/throughput";
import { uiLog } from "../lib/uiLog";
import { useEvent } from "./useEvent";

const T = { target: "frontend::sync", component: "useThroughput" };

export function useThroughput(now: () => number = Date.now): Speed {
  const samples = useRef<Sample[]>([]);
  const [speed, setSpeed] = useState<Speed>({ mbps: null, busyMs: 0, slow: false });
  const slow = useRef(false);

  const update = (list: Sample[]) => {
    samples.current = list;
    const s = speedOf(list);
    if (s.slow !== slow.current) {
      slow.current = s.slow;
      uiLog.info(s.slow ? "Slow uploads detected" : "Upload speed back to normal", {
        ...T,
        mbps: s.mbps === null ? null : Number(s.mbps.toFixed(2)),
        largeUploadBusyMs: s.busyMs,
        windowMs: WINDOW_MS,
      });
    }
    setSpeed((prev) => (prev.mbps === s.mbps && prev.slow === s.slow && prev.busyMs === s.busyMs ? prev : s));
  };

  useEvent<Record<string, unknown>>(
    "sync-throughput",
    (p) => {
      const t = now();
      update(keepRecent([...samples.current, { at: t, deltaBytes: n(p?.deltaBytes), busyMs: n(p?.busyMs), inFlightBytes: n(p?.inFlightBytes) }], t));
    },
    { message: "sync-throughput listener attach failed", fields: T },
  );

  useEffect(() => {
    const iv = setInterval(() => {
      const t = now();
      const kept = dropStale(keepRecent(samples.current, t), t);
      if (kept.length !== samples.current.length) update(kept);
    }, 1000);
    return () => clearInterval(iv);
    // The clock is fixed for the life of the hook.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return speed;
}
