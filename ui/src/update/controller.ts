// The in-app update flow: background and manual checks, one install at a time, the
// download under its time-out and stall watchdog, and the pending-update record
// written around the installer so the next start can tell whether it worked.
import type { UpdateCheck, UpdaterProgress } from "../bridge";
import { errorText } from "../lib/errors";
import type { ToastOptions } from "../lib/toasts";
import type { Fields } from "../lib/uiLog";
import { DownloadCancelled, watchDownload, type DownloadReport, type WatchedDownload } from "./download";

export const BACKGROUND_CHECK_MS = 360 * 60 * 1000;
export const INSTALL_PAUSE_MS = 250;
export const FALLBACK_VERSION = "1.1.7";

export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export interface UpdateState {
  checking: boolean;
  checkFailed: boolean;
  downloading: boolean;
  percent: number;
  installing: boolean;
  update: AvailableUpdate | null;
}

export interface UpdateDeps {
  check: () => Promise<UpdateCheck | null>;
  download: (signal: AbortSignal) => Promise<unknown>;
  /** Stops the native download in flight. */
  cancelDownload: () => Promise<unknown>;
  install: () => Promise<unknown>;
  relaunch: () => Promise<unknown>;
  setPending: (pending: boolean, targetVersion: string | null) => Promise<unknown>;
  listenProgress: (h: (e: UpdaterProgress) => void) => Promise<() => void>;
  toast: (message: string, opts: ToastOptions) => void;
  track: (event: string, props?: Record<string, unknown>) => void;
  log: { info: (m: string, f?: Fields) => void; warn: (m: string, f?: Fields) => void; error: (m: string, f?: Fields) => void };
  inShell: () => boolean;
  closeDialog: () => void;
  sleep?: (ms: number) => Promise<void>;
}

const T = { target: "frontend::ui", component: "UpdateFlow" };

function toAvailable(c: UpdateCheck | null): AvailableUpdate | null {
  if (!c || !c.available || typeof c.version !== "string" || c.version === "") return null;
  return {
    version: c.version,
    currentVersion: typeof c.currentVersion === "string" ? c.currentVersion : "",
    date: typeof c.date === "string" ? c.date : null,
    body: typeof c.body === "string" ? c.body : null,
  };
}

export class UpdateController {
  state: UpdateState = { checking: false, checkFailed: false, downloading: false, percent: 0, installing: false, update: null };
  private listeners = new Set<() => void>();
  private active: WatchedDownload | null = null;
  // The native side's stop of an abandoned download; the next download waits for it,
  // so a late stop can never end the new one.
  private stopping: Promise<unknown> = Promise.resolve();
  private installRunning = false;
  constructor(private deps: UpdateDeps) {}

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private set(p: Partial<UpdateState>): void {
    this.state = { ...this.state, ...p };
    this.listeners.forEach((l) => l());
  }

  private logCheck(source: "background" | "manual", u: AvailableUpdate | null, current: string | null): void {
    const fields = { ...T, source, currentVersion: current, availableVersion: u?.version ?? null };
    this.deps.log.info(u ? `update check: v${u.version} available` : "update check: up to date", fields);
  }

  /** At mount and every six hours; silent on failure; skipped while an install runs. */
  async backgroundCheck(): Promise<void> {
    if (this.installRunning) return;
    try {
      const c = await this.deps.check();
      // A check that lands while an install runs is dropped.
      if (this.installRunning) return;
      const u = toAvailable(c);
      this.logCheck("background", u, c?.currentVersion ?? null);
      this.set({ update: u });
    } catch (e) {
      this.deps.log.info("updater silent probe failed (offline / dev pubkey gate / etc.)", { ...T, error: e });
    }
  }

  async manualCheck(): Promise<void> {
    if (!this.deps.inShell() || this.state.checking || this.installRunning) return;
    this.deps.track("check_for_updates_clicked");
    this.set({ checking: true, checkFailed: false });
    try {
      const c = await this.deps.check();
      if (this.installRunning) return;
      const u = toAvailable(c);
      this.logCheck("manual", u, c?.currentVersion ?? null);
      this.set({ update: u });
    } catch (e) {
      this.deps.log.warn("updater check failed", { ...T, error: e });
      this.set({ checkFailed: true });
    } finally {
      this.set({ checking: false });
    }
  }

  cancelDownload(): void {
    this.active?.cancel();
  }

  async install(): Promise<void> {
    if (this.installRunning) return;
    this.installRunning = true;
    try {
      let update = this.state.update;
      if (!update) {
        try {
          update = toAvailable(await this.deps.check());
        } catch {
          update = null;
        }
      }
      if (!update) {
        this.deps.toast("Couldn't reach the update server. Try again.", { tone: "error", duration: 6000 });
        return;
      }
      this.set({ update });
      const version = update.version;
      this.deps.track("install_update_clicked", { version });
      this.deps.log.info("update download starting", { ...T, fromVersion: update.currentVersion, toVersion: version });
      if (!(await this.runDownload(version))) return;
      await this.runInstall(version);
    } finally {
      this.installRunning = false;
      this.active = null;
      this.set({ downloading: false, installing: false });
    }
  }

  private async runDownload(version: string): Promise<boolean> {
    this.set({ downloading: true, percent: 0 });
    await this.stopping;
    let forward: (e: UpdaterProgress) => void = () => undefined;
    let unlisten: () => void = () => undefined;
    try {
      unlisten = await this.deps.listenProgress((e) => forward(e));
    } catch (e) {
      // Without progress events the download still runs; the watchdog then judges it
      // by the download call alone, so a long silent download may be reported stalled.
      this.deps.log.warn("updater progress listener failed", { ...T, error: e });
    }
    try {
      this.active = watchDownload(
        (signal) => this.deps.download(signal),
        (h) => {
          forward = h;
          return () => {
            forward = () => undefined;
          };
        },
        {
          onStarted: (len) => this.deps.log.info("update download started", { ...T, sizeBytes: len > 0 ? len : null }),
          onPercent: (p) => this.set({ percent: p }),
          onFinished: (r) => this.deps.log.info("update download finished", { ...T, bytes: r.bytes, seconds: r.seconds }),
          onAbandoned: () => {
            this.stopping = this.deps.cancelDownload().catch((e) => {
              this.deps.log.warn("updater download stop failed", { ...T, error: e });
            });
          },
        },
      );
      await this.active.done;
      return true;
    } catch (e) {
      // The update is dropped once the download has settled.
      this.set({ update: null, downloading: false });
      const report = (e as { report?: DownloadReport }).report;
      if (e instanceof DownloadCancelled) {
        this.deps.log.info("update download cancelled", { ...T, bytes: report?.bytes ?? 0, seconds: report?.seconds ?? 0 });
      } else {
        const reason = errorText(e, "Update download failed.");
        this.deps.log.warn("updater download failed", { ...T, error: e });
        this.deps.track("update_download_failed", { version, reason });
        this.deps.toast(reason, { tone: "error", duration: 6000 });
      }
      return false;
    } finally {
      unlisten();
    }
  }

  private async runInstall(version: string): Promise<void> {
    this.set({ downloading: false, installing: true, percent: 100 });
    const sleep = this.deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
    try {
      await this.deps.setPending(true, version);
      this.deps.log.info("update handed to installer", { ...T, version });
      await sleep(INSTALL_PAUSE_MS);
      await this.deps.install();
    } catch (e) {
      // A failed install must not leave a pending record behind, or the next start
      // would report an outcome for an update that never ran.
      try {
        await this.deps.setPending(false, null);
      } catch {
        // ignored: nothing more can be done here
      }
      const reason = errorText(e, "Update install failed.");
      this.deps.log.error("updater install failed", { ...T, error: e });
      this.deps.track("update_install_failed", { version, reason });
      this.deps.toast(reason, { tone: "error", duration: 6000 });
      return;
    }
    this.deps.toast("Update installed — restarting…", { tone: "success", duration: 4000 });
    this.deps.closeDialog();
    try {
      await this.deps.relaunch();
    } catch (e) {
      this.deps.log.error("relaunch after update failed", { ...T, error: e });
    }
  }
}
