import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { callCommand } from "../lib/commands";
import { getJson, KEYS, remove, setJson } from "../lib/storage";
import { uiLog } from "../lib/uiLog";
import type { BackupError } from "../lib/backupErrors";
import { useEvent } from "../hooks/useEvent";

/** The backup path that stands for the Mac's own Messages store. */
export const MAC_MESSAGES = "mac://messages";
export const EXISTING_BACKUP_UDID = "existing-backup";

export interface BackupProgress {
  phase?: string;
  percent?: number;
  mode?: string;
}

export interface BackupComplete {
  backupPath: string;
  udid: string;
  durationSec: number;
}

export interface BackupReconnecting {
  attempt: number;
  maxAttempts: number;
  errorCode?: string | null;
}

export interface BackupState {
  progress: BackupProgress | null;
  complete: BackupComplete | null;
  error: BackupError | null;
  reconnecting: BackupReconnecting | null;
  starting: boolean;
  startedAt: number | null;
  /** A start was accepted and its backup has not ended yet (it may not have reported anything). */
  requested: boolean;
}

export interface BackupValue extends BackupState {
  start: (udid: string) => Promise<void>;
  cancel: () => Promise<void>;
  useExistingBackup: (path: string) => void;
  /** True while a backup runs: progress without an outcome, phase not final. */
  inProgress: boolean;
}

const Ctx = createContext<BackupValue | null>(null);

export function readStoredComplete(): BackupComplete | null {
  const v = getJson<Record<string, unknown>>("session", KEYS.backupComplete);
  if (!v || typeof v !== "object" || typeof v.backupPath !== "string" || v.backupPath === "") return null;
  return {
    backupPath: v.backupPath,
    udid: typeof v.udid === "string" ? v.udid : "",
    durationSec: typeof v.durationSec === "number" ? v.durationSec : 0,
  };
}

const CANCELLED: BackupError = { errorCode: "Cancelled", detail: "Cancelled by user.", isRetryable: true };

/** The pure event transitions, kept apart so they can be tested without a window. */
export const backupReducers = {
  progress(s: BackupState, p: BackupProgress, now: number): BackupState {
    const next: BackupState = { ...s, progress: p, startedAt: s.startedAt ?? now };
    if (typeof p.percent === "number" && p.percent > 0) next.reconnecting = null;
    if (p.phase === "cancelled") {
      next.error = CANCELLED;
      next.requested = false;
    }
    return next;
  },
  reconnecting: (s: BackupState, r: BackupReconnecting): BackupState => ({ ...s, reconnecting: r }),
  complete: (s: BackupState, c: BackupComplete): BackupState => ({ ...s, complete: c, reconnecting: null, requested: false }),
  error: (s: BackupState, e: BackupError): BackupState => ({ ...s, error: e, reconnecting: null, requested: false }),
};

export function isBackupInProgress(s: BackupState): boolean {
  if (s.starting || (s.requested && !s.complete && !s.error)) return true;
  if (!s.progress || s.complete || s.error) return false;
  return s.progress.phase !== "cancelled" && s.progress.phase !== "complete";
}

const listenFailure = { message: "BackupProvider listener attach failed", fields: { target: "frontend::backup", component: "BackupProvider" } };

export function BackupProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<BackupState>(() => ({
    progress: null,
    complete: readStoredComplete(),
    error: null,
    reconnecting: null,
    starting: false,
    startedAt: null,
    requested: false,
  }));

  useEvent<BackupProgress>("backup-progress", (p) => p && setState((s) => backupReducers.progress(s, p, Date.now())), listenFailure);
  useEvent<BackupReconnecting>("backup-reconnecting", (r) => r && setState((s) => backupReducers.reconnecting(s, r)), listenFailure);
  useEvent<BackupComplete>(
    "backup-complete",
    (c) => {
      if (!c) return;
      setJson("session", KEYS.backupComplete, c);
      setState((s) => backupReducers.complete(s, c));
    },
    listenFailure,
  );
  useEvent<BackupError>("backup-error", (e) => e && setState((s) => backupReducers.error(s, e)), listenFailure);

  const start = useCallback(async (udid: string) => {
    // The previous outcome goes before the call: an event of this backup may arrive before
    // "start_backup" answers (a sidecar failing at once), and it must not be wiped.
    remove("session", KEYS.backupComplete);
    setState((s) => ({ ...s, progress: null, complete: null, error: null, reconnecting: null, startedAt: null, requested: false, starting: true }));
    uiLog.info("backup initiated", { target: "frontend::backup", component: "BackupProvider", udid, full: false });
    try {
      await callCommand("start_backup", { udid, full: false });
      setState((s) => ({ ...s, requested: true }));
    } finally {
      setState((s) => ({ ...s, starting: false }));
    }
  }, []);

  const cancel = useCallback(async () => {
    uiLog.info("backup cancel requested", { target: "frontend::backup", component: "BackupProvider" });
    try {
      await callCommand("cancel_backup");
    } catch (e) {
      uiLog.warn("cancel_backup failed", { target: "frontend::backup", component: "BackupProvider", error: e });
    }
  }, []);

  const useExistingBackup = useCallback((path: string) => {
    const rec: BackupComplete = { backupPath: path, udid: EXISTING_BACKUP_UDID, durationSec: 0 };
    setJson("session", KEYS.backupComplete, rec);
    setState((s) => ({ ...s, complete: rec, progress: null, error: null, reconnecting: null, startedAt: null, requested: false }));
  }, []);

  const value = useMemo<BackupValue>(
    () => ({ ...state, start, cancel, useExistingBackup, inProgress: isBackupInProgress(state) }),
    [state, start, cancel, useExistingBackup],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useBackup(): BackupValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useBackup outside BackupProvider");
  return v;
}
