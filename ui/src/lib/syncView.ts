// What the sync screen shows, derived from the run's state (never stored).
import { isCancelledText, MESSAGING_SOURCES, n, type OrchestratorStage, type SourceKey, type SourceResult, type SyncSummary } from "./syncTypes";

export interface RunInput {
  requested: SourceKey[];
  /** Sources a network-loss replay carried over as finished. */
  carried: SourceKey[];
  summary: SyncSummary | null;
  phases: Record<SourceKey, { phase: string | null; error: string | null }>;
  stage: OrchestratorStage | null;
  error: string | null;
  networkLost: boolean;
  /** A call of "sync_all_sources" is still waiting for its answer. */
  running: boolean;
  /** The rejected call had started its run: the program closed (or went away) during it. */
  interrupted?: boolean;
}

export type ViewKind = "network" | "interrupted" | "rejected" | "cancelled" | "server" | "dropped" | "failed" | "running";

export interface RunView {
  finished: boolean;
  clean: boolean;
  rejected: boolean;
  failed: SourceKey[];
  mediaLeft: number;
  networkMode: boolean;
  view: ViewKind;
  done: Record<SourceKey, boolean>;
}

const hasError = (r: SourceResult | undefined) => typeof r?.error === "string" && r.error !== "";

export function deriveRun(i: RunInput): RunView {
  const result = (k: SourceKey): SourceResult | undefined => i.summary?.[k];
  const isDone = (k: SourceKey): boolean => {
    if (!i.requested.includes(k) || i.carried.includes(k)) return true;
    if (i.summary) {
      const r = result(k);
      return r?.attempted !== true || r.success === true || hasError(r);
    }
    const p = i.phases[k].phase;
    return p === "complete" || p === "failed";
  };
  const isFailed = (k: SourceKey): boolean =>
    i.requested.includes(k) && !i.carried.includes(k) && (hasError(result(k)) || i.phases[k].phase === "failed");
  const keys: SourceKey[] = ["imessage", "whatsapp", "gallery"];
  const done = Object.fromEntries(keys.map((k) => [k, isDone(k)])) as Record<SourceKey, boolean>;
  const failed = keys.filter(isFailed);
  const rejected = i.error !== null && i.summary === null;
  const finished = rejected || (!i.running && keys.every((k) => done[k]) && i.stage === "all_complete");
  const clean = finished && !rejected && failed.length === 0;
  const mediaLeft = keys.reduce((a, k) => a + n(result(k)?.mediaPendingRetry), 0);
  const kindOf = (k: SourceKey) => result(k)?.errorKind ?? null;
  const failedRun = finished && (rejected || failed.length > 0);
  // A run the program closed during is over: nothing to probe for or replay in this page.
  const networkMode = i.networkLost || (failedRun && !i.interrupted && failed.every((k) => kindOf(k) === "network"));

  const cancelled = (k: SourceKey) => isCancelledText(result(k)?.error) || (!hasError(result(k)) && isCancelledText(i.phases[k].error));
  const failedMessaging = failed.filter((k) => MESSAGING_SOURCES.includes(k));
  let view: ViewKind = "running";
  if (i.networkLost) view = "network";
  else if (finished && rejected && i.interrupted) view = "interrupted";
  else if (finished && rejected) view = "rejected";
  else if (failedRun && failed.every(cancelled)) view = "cancelled";
  else if (failedRun && failedMessaging.length > 0 && failedMessaging.every((k) => kindOf(k) === "server")) view = "server";
  else if (failedRun && failedMessaging.every((k) => kindOf(k) === "network")) view = "dropped";
  else if (failedRun) view = "failed";
  return { finished, clean, rejected, failed, mediaLeft, networkMode, view, done };
}

/** The sources a "Try again" reruns: the failed ones. */
export function failedMessagingSources(failed: SourceKey[]): SourceKey[] {
  return failed.filter((k) => MESSAGING_SOURCES.includes(k));
}
