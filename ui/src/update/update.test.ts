import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UpdaterProgress } from "../bridge";
import { UpdateController, type UpdateDeps } from "./controller";
import { DOWNLOAD_TIMEOUT_MS, STALLED_TEXT, TIMEOUT_TEXT, watchDownload } from "./download";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** A download the test drives: events through `emit`, the end through `finish`. */
function scriptedDownload() {
  let emit: (e: UpdaterProgress) => void = () => undefined;
  let finish!: () => void;
  let fail!: (e: unknown) => void;
  let signal: AbortSignal | null = null;
  const start = vi.fn((s: AbortSignal) => {
    signal = s;
    return new Promise<void>((res, rej) => {
      finish = res;
      fail = rej;
    });
  });
  const subscribe = (h: (e: UpdaterProgress) => void) => {
    emit = h;
    return () => {
      emit = () => undefined;
    };
  };
  return { start, subscribe, emit: (e: UpdaterProgress) => emit(e), finish: () => finish(), fail: (e: unknown) => fail(e), signal: () => signal };
}

describe("download watchdog", () => {
  it("fails as stalled when no event arrives for more than 60 s", async () => {
    const d = scriptedDownload();
    const w = watchDownload(d.start, d.subscribe);
    const outcome = w.done.catch((e) => e);
    await vi.advanceTimersByTimeAsync(60_000);
    // 60 s without an event is still within the limit.
    await vi.advanceTimersByTimeAsync(4_999);
    expect(d.signal()!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(((await outcome) as Error).message).toBe(STALLED_TEXT);
    expect(d.signal()!.aborted).toBe(true);
  });

  it("stays open with an event every 50 s until the 20-minute time-out", async () => {
    const d = scriptedDownload();
    const w = watchDownload(d.start, d.subscribe);
    let result: unknown = "pending";
    w.done.then(
      () => (result = "done"),
      (e) => (result = e),
    );
    d.emit({ event: "Started", contentLength: 1000 });
    let elapsed = 0;
    while (elapsed + 50_000 < DOWNLOAD_TIMEOUT_MS) {
      await vi.advanceTimersByTimeAsync(50_000);
      elapsed += 50_000;
      expect(result).toBe("pending");
      d.emit({ event: "Progress", chunkLength: 1 });
    }
    await vi.advanceTimersByTimeAsync(DOWNLOAD_TIMEOUT_MS - elapsed - 1);
    expect(result).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect((result as Error).message).toBe(TIMEOUT_TEXT);
  });

  it("reports the percentage from the announced length, rounded and capped at 100", async () => {
    const d = scriptedDownload();
    const pct: number[] = [];
    const w = watchDownload(d.start, d.subscribe, { onPercent: (p) => pct.push(p) });
    d.emit({ event: "Started", contentLength: 300 });
    d.emit({ event: "Progress", chunkLength: 100 });
    d.emit({ event: "Progress", chunkLength: 250 });
    d.emit({ event: "Finished" });
    d.finish();
    await expect(w.done).resolves.toMatchObject({ bytes: 350 });
    expect(pct).toEqual([33, 100, 100]);
  });

  it("shows no percentage without a length", async () => {
    const d = scriptedDownload();
    const pct: number[] = [];
    const w = watchDownload(d.start, d.subscribe, { onPercent: (p) => pct.push(p) });
    d.emit({ event: "Started" });
    d.emit({ event: "Progress", chunkLength: 100 });
    d.finish();
    await w.done;
    expect(pct).toEqual([]);
  });

  it("lets a cancellation win, and ignores the download's later end", async () => {
    const d = scriptedDownload();
    const w = watchDownload(d.start, d.subscribe);
    w.cancel();
    d.finish();
    await expect(w.done).rejects.toMatchObject({ name: "DownloadCancelled" });
  });

  it("stops the native transfer whenever it gives up on a running download, never after its end", async () => {
    const cases: { name: string; end: (w: ReturnType<typeof watchDownload>, d: ReturnType<typeof scriptedDownload>) => Promise<void>; stops: number }[] = [
      { name: "cancel", end: async (w) => w.cancel(), stops: 1 },
      { name: "stall", end: async () => void (await vi.advanceTimersByTimeAsync(65_000)), stops: 1 },
      { name: "time-out", end: async (_w, d) => {
          for (let t = 0; t < DOWNLOAD_TIMEOUT_MS; t += 30_000) {
            d.emit({ event: "Progress", chunkLength: 1 });
            await vi.advanceTimersByTimeAsync(30_000);
          }
        }, stops: 1 },
      { name: "finished", end: async (_w, d) => d.finish(), stops: 0 },
      { name: "failed", end: async (_w, d) => d.fail(new Error("refused")), stops: 0 },
    ];
    for (const c of cases) {
      const d = scriptedDownload();
      const onAbandoned = vi.fn();
      const w = watchDownload(d.start, d.subscribe, { onAbandoned });
      const settled = w.done.then(() => undefined, () => undefined);
      await c.end(w, d);
      await settled;
      expect(onAbandoned, c.name).toHaveBeenCalledTimes(c.stops);
    }
  });
});

function deps(over: Partial<UpdateDeps> = {}) {
  const d = scriptedDownload();
  const order: string[] = [];
  const base: UpdateDeps = {
    check: vi.fn(async () => ({ available: true, version: "2.0.0", currentVersion: "1.0.0", date: "2026-01-02T00:00:00Z", body: "notes" })),
    download: vi.fn((signal: AbortSignal) => d.start(signal)),
    cancelDownload: vi.fn(async () => void order.push("stop")),
    install: vi.fn(async () => void order.push("install")),
    relaunch: vi.fn(async () => void order.push("relaunch")),
    setPending: vi.fn(async (p: boolean, v: string | null) => void order.push(`pending:${p}:${v}`)),
    listenProgress: vi.fn(async (h) => {
      const stop = d.subscribe(h);
      return stop;
    }),
    toast: vi.fn((m: string) => void order.push(`toast:${m}`)),
    track: vi.fn(),
    log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() },
    inShell: () => true,
    closeDialog: vi.fn(() => void order.push("close")),
    ...over,
  };
  return { deps: base, d, order };
}

describe("update flow", () => {
  it("records the pending update, pauses 250 ms, installs, then relaunches", async () => {
    const { deps: dp, d, order } = deps();
    const c = new UpdateController(dp);
    await c.backgroundCheck();
    expect(c.state.update?.version).toBe("2.0.0");
    const run = c.install();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.state.downloading).toBe(true);
    d.emit({ event: "Started", contentLength: 10 });
    d.emit({ event: "Progress", chunkLength: 5 });
    expect(c.state.percent).toBe(50);
    d.finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(["pending:true:2.0.0"]);
    await vi.advanceTimersByTimeAsync(249);
    expect(dp.install).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(order).toEqual(["pending:true:2.0.0", "install", "toast:Update installed — restarting…", "close", "relaunch"]);
    expect(dp.track).toHaveBeenCalledWith("install_update_clicked", { version: "2.0.0" });
  });

  it("clears the pending record when the install fails, and reports the failure", async () => {
    const { deps: dp, d, order } = deps({ install: vi.fn(async () => Promise.reject({ kind: "Internal", message: "installer refused" })) });
    const c = new UpdateController(dp);
    const run = c.install();
    await vi.advanceTimersByTimeAsync(0);
    d.finish();
    await vi.advanceTimersByTimeAsync(300);
    await run;
    expect(order).toEqual(["pending:true:2.0.0", "pending:false:null", "toast:installer refused"]);
    expect(dp.track).toHaveBeenCalledWith("update_install_failed", { version: "2.0.0", reason: "installer refused" });
    expect(dp.relaunch).not.toHaveBeenCalled();
    expect(c.state.installing).toBe(false);
  });

  it("on a stalled download drops the update, tells the user and never touches the pending record", async () => {
    const { deps: dp, order } = deps();
    const c = new UpdateController(dp);
    const run = c.install();
    await vi.advanceTimersByTimeAsync(65_000);
    await run;
    expect(order).toEqual(["stop", `toast:${STALLED_TEXT}`]);
    expect(dp.track).toHaveBeenCalledWith("update_download_failed", { version: "2.0.0", reason: STALLED_TEXT });
    expect(c.state.update).toBeNull();
    expect(dp.setPending).not.toHaveBeenCalled();
  });

  it("a cancelled download stops the native transfer and only logs, and Update now is offered again after a new check", async () => {
    const { deps: dp, order } = deps();
    const c = new UpdateController(dp);
    const run = c.install();
    await vi.advanceTimersByTimeAsync(0);
    c.cancelDownload();
    await run;
    expect(order).toEqual(["stop"]);
    expect(dp.log.info).toHaveBeenCalledWith("update download cancelled", expect.objectContaining({ bytes: 0 }));
    expect(c.state.update).toBeNull();
    await c.manualCheck();
    expect(c.state.update?.version).toBe("2.0.0");
  });

  it("starts a retried download only once the native side has stopped the cancelled one", async () => {
    let stopped!: () => void;
    const { deps: dp } = deps({ cancelDownload: vi.fn(() => new Promise<void>((r) => (stopped = r))) });
    const c = new UpdateController(dp);
    const first = c.install();
    await vi.advanceTimersByTimeAsync(0);
    c.cancelDownload();
    await first;
    const retry = c.install();
    await vi.advanceTimersByTimeAsync(0);
    expect(dp.download).toHaveBeenCalledTimes(1);
    stopped();
    await vi.advanceTimersByTimeAsync(0);
    expect(dp.download).toHaveBeenCalledTimes(2);
    c.cancelDownload();
    stopped();
    await retry;
    expect(dp.cancelDownload).toHaveBeenCalledTimes(2);
  });

  it("runs one install at a time", async () => {
    const { deps: dp } = deps();
    const c = new UpdateController(dp);
    void c.install();
    void c.install();
    await vi.advanceTimersByTimeAsync(0);
    expect(dp.download).toHaveBeenCalledTimes(1);
  });

  it("with no update to be found says the server could not be reached", async () => {
    const { deps: dp, order } = deps({ check: vi.fn(async () => Promise.reject(new Error("offline"))) });
    const c = new UpdateController(dp);
    await c.install();
    expect(order).toEqual(["toast:Couldn't reach the update server. Try again."]);
    expect(dp.download).not.toHaveBeenCalled();
  });

  it("drops a background check that lands while an install runs", async () => {
    let answer!: (v: unknown) => void;
    const { deps: dp } = deps();
    const c = new UpdateController(dp);
    await c.backgroundCheck();
    (dp.check as ReturnType<typeof vi.fn>).mockImplementationOnce(() => new Promise((r) => (answer = r)));
    const bg = c.backgroundCheck();
    void c.install();
    answer({ available: false });
    await bg;
    expect(c.state.update?.version).toBe("2.0.0");
  });

  it("keeps background failures silent and marks manual ones", async () => {
    const { deps: dp } = deps({ check: vi.fn(async () => Promise.reject(new Error("offline"))) });
    const c = new UpdateController(dp);
    await c.backgroundCheck();
    expect(c.state.checkFailed).toBe(false);
    expect(dp.log.info).toHaveBeenCalledWith("updater silent probe failed (offline / dev pubkey gate / etc.)", expect.anything());
    await c.manualCheck();
    expect(c.state.checkFailed).toBe(true);
    expect(dp.track).toHaveBeenCalledWith("check_for_updates_clicked");
  });

  it("ignores a manual check outside the window shell", async () => {
    const { deps: dp } = deps({ inShell: () => false });
    const c = new UpdateController(dp);
    await c.manualCheck();
    expect(dp.check).not.toHaveBeenCalled();
  });
});
