// The four long-lived parts that follow a sync run: one per source (iMessage, WhatsApp,
// photos) and the run coordinator that starts runs, merges the answers of several date
// windows and replays a run once the network is back. They sit above the router, so a
// run's progress and its last summary outlive every change of screen; each writes its
// part of the session snapshot so that a reload of the page keeps the progress.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useEvent } from "../hooks/useEvent";
import { commands } from "../lib/commands";
import { errorText, isAppError } from "../lib/errors";
import { runWindows } from "../lib/runLoop";
import { carrySummary, replayPlan } from "../lib/syncMerge";
import {
  IDLE_SOURCE,
  markCancelled as markCancelledState,
  markInterrupted as markInterruptedState,
  onGalleryBatch,
  onMessageBatch,
  onOrchestrator,
  onProgress,
  restoreSnapshot,
  snapshotOf,
  type PhotoSummary,
  type SourceState,
} from "../lib/sourceProgress";
import { getJson, KEYS, setJson } from "../lib/storage";
import type { DateWindow, OrchestratorStage, SourceKey, SyncMode, SyncSelection, SyncSummary } from "../lib/syncTypes";
import { uiLog } from "../lib/uiLog";
import { MAC_MESSAGES } from "./BackupContext";

type SnapKey = "orch" | "im" | "wa" | "gallery";

function readSnapshot(part: SnapKey): unknown {
  const v = getJson<Record<string, unknown>>("session", KEYS.syncState);
  return v && typeof v === "object" ? v[part] : undefined;
}

function writeSnapshot(part: SnapKey, value: unknown): void {
  const v = getJson<Record<string, unknown>>("session", KEYS.syncState);
  setJson("session", KEYS.syncState, { ...(v && typeof v === "object" ? v : {}), [part]: value });
}

// ---- source contexts -------------------------------------------------------

export interface SourceValue extends SourceState {
  markCancelled: () => void;
  /** The run ended without telling this source's end (the program closed): an active phase fails. */
  markInterrupted: () => void;
  reset: () => void;
}

interface SourceSpec {
  source: SourceKey;
  snap: SnapKey;
  progress: string;
  batch: string;
  failure: string;
}

const SPECS: Record<SourceKey, SourceSpec> = {
  imessage: { source: "imessage", snap: "im", progress: "sync-progress", batch: "sync-message-event", failure: "SyncProvider listener attach failed" },
  whatsapp: { source: "whatsapp", snap: "wa", progress: "wa-sync-progress", batch: "wa-sync-message-event", failure: "WaSyncProvider listener attach failed" },
  gallery: { source: "gallery", snap: "gallery", progress: "gallery-progress", batch: "gallery-item-batch", failure: "GallerySyncProvider listener attach failed" },
};

function useSourceRun(spec: SourceSpec): SourceValue {
  const [state, setState] = useState<SourceState>(() => restoreSnapshot(readSnapshot(spec.snap)));
  const failure = { message: spec.failure, fields: { target: "frontend::sync", component: spec.failure.split(" ")[0] } };
  useEvent<Record<string, unknown>>(spec.progress, (p) => setState((s) => onProgress(s, spec.source, p ?? {})), failure);
  useEvent<Record<string, unknown>>(
    spec.batch,
    (p) => setState((s) => (spec.source === "gallery" ? onGalleryBatch(s, p ?? {}) : onMessageBatch(s, p ?? {}))),
    failure,
  );
  useEvent<Record<string, unknown>>(
    "orchestrator-progress",
    (p) => setState((s) => onOrchestrator(s, spec.source, p?.stage, p?.currentSource)),
    failure,
  );
  useEffect(() => {
    const snap = snapshotOf(state);
    writeSnapshot(spec.snap, spec.source === "gallery" ? { ...snap, seenChatIds: undefined } : snap);
  }, [state, spec]);
  const markCancelled = useCallback(() => setState(markCancelledState), []);
  const markInterrupted = useCallback(() => setState(markInterruptedState), []);
  const reset = useCallback(() => setState({ ...IDLE_SOURCE }), []);
  return useMemo(() => ({ ...state, markCancelled, markInterrupted, reset }), [state, markCancelled, markInterrupted, reset]);
}

const SyncCtx = createContext<SourceValue | null>(null);
const WaSyncCtx = createContext<SourceValue | null>(null);
const GallerySyncCtx = createContext<SourceValue | null>(null);

function need<T>(v: T | null, name: string): T {
  if (!v) throw new Error(`${name} outside RunProviders`);
  return v;
}

export const useSyncRun = () => need(useContext(SyncCtx), "useSyncRun");
export const useWaSyncRun = () => need(useContext(WaSyncCtx), "useWaSyncRun");
export const useGallerySyncRun = () => need(useContext(GallerySyncCtx), "useGallerySyncRun");

export function useSourceRuns(): Record<SourceKey, SourceValue> {
  return { imessage: useSyncRun(), whatsapp: useWaSyncRun(), gallery: useGallerySyncRun() };
}

// ---- run coordinator -------------------------------------------------------

export interface NetworkLoss {
  source: string | null;
  consecutiveTransportFailures: number;
  threshold: number;
}

export interface RunInputs {
  backupPath: string;
  selection: SyncSelection;
  mode: SyncMode;
  windows: DateWindow[] | null;
}

interface Carry {
  summary: SyncSummary;
  carried: SourceKey[];
}

export interface OrchestratorState {
  stage: OrchestratorStage | null;
  currentSource: string | null;
  message: string;
  summary: SyncSummary | null;
  error: string | null;
  startedAt: number | null;
  networkLost: NetworkLoss | null;
  carried: SourceKey[];
  /** A call of "sync_all_sources" started here is waiting for its answer. */
  running: boolean;
  /** The last call was rejected after its run had begun: the program closed during it. */
  interrupted: boolean;
  /** The inputs of the last run started here. */
  lastInputs: RunInputs | null;
}

export interface OrchestratorValue extends OrchestratorState {
  run: (backupPath: string, selection: SyncSelection, mode: SyncMode, windows: DateWindow[] | null) => Promise<void>;
  retryAfterNetworkLost: () => Promise<void>;
}

const STAGES: OrchestratorStage[] = ["starting", "source_starting", "source_complete", "source_failed", "all_complete"];
const asStage = (v: unknown): OrchestratorStage | null => (STAGES.includes(v as OrchestratorStage) ? (v as OrchestratorStage) : null);
const T = { target: "frontend::sync", component: "OrchestratorProvider" };

function restoreOrch(): OrchestratorState {
  const o = (readSnapshot("orch") ?? {}) as Record<string, unknown>;
  return {
    stage: asStage(o.stage),
    currentSource: typeof o.currentSource === "string" ? o.currentSource : null,
    message: typeof o.message === "string" ? o.message : "",
    summary: null,
    error: null,
    startedAt: typeof o.startedAt === "number" ? o.startedAt : null,
    networkLost: null,
    carried: [],
    running: false,
    interrupted: false,
    lastInputs: null,
  };
}

/** The program's answer to a call it could not finish because it was quitting. */
function isShutdownAnswer(e: unknown): boolean {
  return isAppError(e) && e.kind === "Cancelled" && e.message.includes("shutting down");
}

const OrchCtx = createContext<OrchestratorValue | null>(null);
export const useOrchestrator = () => need(useContext(OrchCtx), "useOrchestrator");

function OrchestratorProvider({ children }: { children: ReactNode }) {
  const im = useSyncRun();
  const wa = useWaSyncRun();
  const gallery = useGallerySyncRun();
  const [state, setState] = useState<OrchestratorState>(restoreOrch);
  const inFlightKey = useRef<string | null>(null);
  const lastSummary = useRef<SyncSummary | null>(null);
  const lastCarried = useRef<SourceKey[]>([]);
  // Once this page's run has its answer, late driver events of that run change nothing.
  const answered = useRef(false);
  // The program reported progress of the call in flight: its run had begun.
  const runBegan = useRef(false);
  const sources = useRef({ im, wa, gallery });
  sources.current = { im, wa, gallery };

  useEvent<Record<string, unknown>>(
    "orchestrator-progress",
    (p) => {
      const stage = asStage(p?.stage);
      if (!stage) return;
      if (stage === "starting") answered.current = false;
      else if (answered.current) return;
      runBegan.current = true;
      setState((s) => ({
        ...s,
        stage,
        currentSource: typeof p.currentSource === "string" ? p.currentSource : null,
        message: typeof p.message === "string" ? p.message : "",
      }));
    },
    { message: "OrchestratorProvider listener attach failed", fields: T },
  );

  useEvent<Record<string, unknown>>(
    "network-lost",
    (p) => {
      const loss: NetworkLoss = {
        source: typeof p?.source === "string" ? p.source : null,
        consecutiveTransportFailures: typeof p?.consecutiveTransportFailures === "number" ? p.consecutiveTransportFailures : 0,
        threshold: typeof p?.threshold === "number" ? p.threshold : 0,
      };
      uiLog.warn("network-lost received", { ...T, ...loss });
      setState((s) => ({ ...s, networkLost: loss }));
    },
    { message: "OrchestratorProvider listener attach failed", fields: T },
  );

  useEffect(() => {
    writeSnapshot("orch", { stage: state.stage, currentSource: state.currentSource, message: state.message, startedAt: state.startedAt });
  }, [state.stage, state.currentSource, state.message, state.startedAt]);

  const start = useCallback(async (inputs: RunInputs, carry: Carry | null) => {
    const isMac = inputs.backupPath === MAC_MESSAGES;
    const mode: SyncMode = isMac ? "forward" : inputs.mode;
    if (inputs.backupPath === "") {
      uiLog.warn("runSync: empty backupPath, skipping", T);
      return;
    }
    const run = { ...inputs, mode };
    const key = JSON.stringify(run);
    if (inFlightKey.current === key) return;
    inFlightKey.current = key;
    answered.current = false;
    runBegan.current = false;
    lastSummary.current = null;
    lastCarried.current = carry?.carried ?? [];
    setState((s) => ({
      ...s,
      error: null,
      summary: null,
      stage: "starting",
      currentSource: null,
      message: mode === "backfill" ? "Starting historical backfill…" : "Starting sync…",
      startedAt: Date.now(),
      networkLost: null,
      carried: carry?.carried ?? [],
      running: true,
      interrupted: false,
      lastInputs: run,
    }));
    const { im: i, wa: w, gallery: g } = sources.current;
    i.reset();
    w.reset();
    g.reset();
    try {
      let summary = await runWindows((sel) => commands.syncAllSources(run.backupPath, sel, mode), run.selection, run.windows, isMac);
      if (carry) summary = carrySummary(carry.summary, summary);
      lastSummary.current = summary;
      answered.current = true;
      // The driver's last event is "all_complete"; an answer that arrives first closes the stage too.
      setState((s) => ({ ...s, summary, running: false, stage: "all_complete" }));
    } catch (e) {
      const text = errorText(e, "Could not run sync.");
      uiLog.warn("sync_all_sources invoke rejected", { ...T, error: e });
      // A replay that could not start keeps what it carried for the next attempt.
      if (carry) lastSummary.current = carry.summary;
      answered.current = true;
      // The program answered that it is quitting, or went away after its run began: the
      // run did start, and no source will report its end.
      const interrupted = isShutdownAnswer(e) || (runBegan.current && !isAppError(e));
      if (interrupted) {
        const { im: ri, wa: rw, gallery: rg } = sources.current;
        ri.markInterrupted();
        rw.markInterrupted();
        rg.markInterrupted();
      }
      setState((s) => ({ ...s, error: text, stage: null, currentSource: null, running: false, interrupted }));
    } finally {
      if (inFlightKey.current === key) inFlightKey.current = null;
    }
  }, []);

  const lastInputsRef = useRef<RunInputs | null>(null);
  lastInputsRef.current = state.lastInputs;

  const run = useCallback(
    (backupPath: string, selection: SyncSelection, mode: SyncMode, windows: DateWindow[] | null) => start({ backupPath, selection, mode, windows }, null),
    [start],
  );

  const retryAfterNetworkLost = useCallback(async () => {
    const inputs = lastInputsRef.current;
    if (!inputs) {
      uiLog.warn("retryAfterNetworkLost: no prior run inputs to replay", T);
      setState((s) => ({ ...s, networkLost: null }));
      return;
    }
    inFlightKey.current = null;
    const last = lastSummary.current;
    if (!last) return start(inputs, null);
    const photos = (sources.current.gallery.summary as PhotoSummary | null)?.photos ?? 0;
    const plan = replayPlan(inputs.selection, last, inputs.backupPath === MAC_MESSAGES, photos);
    if (plan.kind === "none") {
      setState((s) => ({ ...s, networkLost: null }));
      return;
    }
    if (plan.kind === "again") return start(inputs, null);
    const carried = Array.from(new Set([...lastCarried.current, ...plan.carried]));
    return start({ ...inputs, selection: plan.selection }, { summary: plan.carry, carried });
  }, [start]);

  const value = useMemo(() => ({ ...state, run, retryAfterNetworkLost }), [state, run, retryAfterNetworkLost]);
  return <OrchCtx.Provider value={value}>{children}</OrchCtx.Provider>;
}

// ---- composition -----------------------------------------------------------

function SourceProviders({ children }: { children: ReactNode }) {
  const im = useSourceRun(SPECS.imessage);
  const wa = useSourceRun(SPECS.whatsapp);
  const gallery = useSourceRun(SPECS.gallery);
  return (
    <SyncCtx.Provider value={im}>
      <WaSyncCtx.Provider value={wa}>
        <GallerySyncCtx.Provider value={gallery}>{children}</GallerySyncCtx.Provider>
      </WaSyncCtx.Provider>
    </SyncCtx.Provider>
  );
}

export function RunProviders({ children }: { children: ReactNode }) {
  return (
    <SourceProviders>
      <OrchestratorProvider>{children}</OrchestratorProvider>
    </SourceProviders>
  );
}

// ---- what the sidebar and the guidance read ---------------------------------

export interface SourceRun {
  phase: string | null;
  done: number;
  total: number;
}

export interface RunsValue {
  imessage: SourceRun;
  whatsapp: SourceRun;
  gallery: SourceRun;
}

export function useRuns(): RunsValue {
  const r = useSourceRuns();
  const pick = (s: SourceValue): SourceRun => ({ phase: s.phase, done: s.done, total: s.total });
  return { imessage: pick(r.imessage), whatsapp: pick(r.whatsapp), gallery: pick(r.gallery) };
}

/** A phase counts as active until it is "complete" or "failed". */
export function isActivePhase(phase: string | null | undefined): boolean {
  return phase !== null && phase !== undefined && phase !== "" && phase !== "complete" && phase !== "failed";
}
