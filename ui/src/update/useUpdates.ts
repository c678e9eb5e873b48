import { useEffect, useMemo, useSyncExternalStore } from "react";
import { inShell, listen, shell, UPDATER_PROGRESS_EVENT, type UpdaterProgress } from "../bridge";
import { commands } from "../lib/commands";
import { trackEvent } from "../lib/analytics";
import { showToast } from "../lib/toasts";
import { uiLog } from "../lib/uiLog";
import { BACKGROUND_CHECK_MS, UpdateController } from "./controller";

export function makeController(closeDialog: () => void): UpdateController {
  return new UpdateController({
    check: () => shell.updater.check(),
    download: (signal) => shell.updater.download(signal),
    cancelDownload: () => shell.updater.cancel(),
    install: () => shell.updater.install(),
    relaunch: () => shell.process.relaunch(),
    setPending: (p, v) => commands.setUpdatePending(p, v),
    listenProgress: (h) => listen<UpdaterProgress>(UPDATER_PROGRESS_EVENT, h),
    toast: (m, o) => void showToast(m, o),
    track: trackEvent,
    log: uiLog,
    inShell,
    closeDialog,
  });
}

/** Reports what the previous run's update did, once the sidebar mounts. */
export async function reportUpdateOutcome(): Promise<void> {
  const T = { target: "frontend::ui", component: "Sidebar" };
  try {
    const o = await commands.takeUpdateOutcome();
    if (!o) return;
    if (o.installed) {
      trackEvent("update_completed", { from: o.fromVersion ?? null, to: o.toVersion ?? null });
      showToast(`Updated to v${o.toVersion ?? ""}.`, { tone: "success", duration: 5000 });
    } else {
      trackEvent("update_not_installed", { from: o.fromVersion ?? null, to: o.toVersion ?? null });
      showToast(`The update to v${o.toVersion || "the new version"} didn't install. Try again from Check for updates.`, {
        tone: "error",
        duration: 8000,
      });
    }
  } catch (e) {
    uiLog.warn("take_update_outcome failed", { ...T, error: e });
  }
}

export function useUpdates(closeDialog: () => void) {
  // The dialog closer is read through a stable wrapper so the controller lives as long as the sidebar.
  const holder = useMemo(() => ({ close: closeDialog }), []); // eslint-disable-line react-hooks/exhaustive-deps
  holder.close = closeDialog;
  const controller = useMemo(() => makeController(() => holder.close()), [holder]);
  const state = useSyncExternalStore(
    (l) => controller.subscribe(l),
    () => controller.state,
  );
  useEffect(() => {
    if (!inShell()) return;
    void controller.backgroundCheck();
    const timer = setInterval(() => void controller.backgroundCheck(), BACKGROUND_CHECK_MS);
    return () => clearInterval(timer);
  }, [controller]);
  return { controller, state };
}
