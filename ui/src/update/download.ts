// Watches an update download: a hard time-out for the whole transfer, and a stall
// watchdog that gives up when no download event has arrived for a minute.
import type { UpdaterProgress } from "../bridge";

export const DOWNLOAD_TIMEOUT_MS = 20 * 60 * 1000;
export const STALL_LIMIT_MS = 60 * 1000;
export const STALL_TICK_MS = 5 * 1000;
export const STALLED_TEXT = "The download stalled. Check your connection and try again.";
export const TIMEOUT_TEXT = "The download timed out. Check your connection and try again.";

export class DownloadCancelled extends Error {
  constructor() {
    super("Update download cancelled.");
    this.name = "DownloadCancelled";
  }
}

export interface DownloadReport {
  bytes: number;
  seconds: number;
}

export interface WatchedDownload {
  done: Promise<DownloadReport>;
  cancel: () => void;
}

export interface DownloadHooks {
  onStarted?: (contentLength: number) => void;
  onPercent?: (percent: number) => void;
  onFinished?: (r: DownloadReport) => void;
  /** Stops the native transfer when the watch gives up on it (cancel, time-out, stall):
   * aborting the page's request alone would leave it running. */
  onAbandoned?: () => void;
}

/**
 * Runs `start` (which resolves when the download has finished and feeds progress
 * through `subscribe`) and decides its outcome: whichever of the download, the
 * time-out, the stall watchdog and a cancellation ends first wins.
 */
export function watchDownload(
  start: (signal: AbortSignal) => Promise<unknown>,
  subscribe: (onEvent: (e: UpdaterProgress) => void) => () => void,
  hooks: DownloadHooks = {},
  now: () => number = Date.now,
): WatchedDownload {
  const ctrl = new AbortController();
  const t0 = now();
  let lastEvent = t0;
  let length = 0;
  let downloaded = 0;
  let settled = false;
  let startSettled = false;
  let cancelFn: () => void = () => undefined;

  const done = new Promise<DownloadReport>((resolve, reject) => {
    const report = (): DownloadReport => ({ bytes: downloaded, seconds: Math.round((now() - t0) / 1000) });
    let unsubscribe: () => void = () => undefined;
    const finish = (err: Error | null) => {
      if (settled) return;
      settled = true;
      clearTimeout(timeout);
      clearInterval(watchdog);
      unsubscribe();
      if (err) {
        (err as Error & { report?: DownloadReport }).report = report();
        ctrl.abort();
        if (!startSettled) hooks.onAbandoned?.();
        reject(err);
      } else resolve(report());
    };

    unsubscribe = subscribe((e) => {
      if (settled) return;
      lastEvent = now();
      if (e.event === "Started") {
        length = typeof e.contentLength === "number" && e.contentLength > 0 ? e.contentLength : 0;
        hooks.onStarted?.(length);
      } else if (e.event === "Progress") {
        downloaded += typeof e.chunkLength === "number" && e.chunkLength > 0 ? e.chunkLength : 0;
        if (length > 0) hooks.onPercent?.(Math.min(100, Math.round((downloaded / length) * 100)));
      } else if (e.event === "Finished") {
        hooks.onPercent?.(100);
        hooks.onFinished?.(report());
      }
    });

    const timeout = setTimeout(() => finish(new Error(TIMEOUT_TEXT)), DOWNLOAD_TIMEOUT_MS);
    const watchdog = setInterval(() => {
      if (now() - lastEvent > STALL_LIMIT_MS) finish(new Error(STALLED_TEXT));
    }, STALL_TICK_MS);
    cancelFn = () => finish(new DownloadCancelled());

    start(ctrl.signal).then(
      () => {
        startSettled = true;
        finish(null);
      },
      (e) => {
        startSettled = true;
        finish(e instanceof Error ? e : Object.assign(new Error(typeof e?.message === "string" ? e.message : "Update download failed."), { cause: e }));
      },
    );
  });
  return { done, cancel: () => cancelFn() };
}
