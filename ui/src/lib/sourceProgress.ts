// How one source's progress follows the native events of a run.
import { n, type SourceKey } from "./syncTypes";

export interface MessagingSummary {
  messages: number;
  chats: number;
  media: number;
}

export interface PhotoSummary {
  photos: number;
  retrying: number;
}

export interface SourceState {
  phase: string | null;
  done: number;
  total: number;
  phaseText: string;
  error: string | null;
  summary: MessagingSummary | PhotoSummary | null;
  /** The largest total seen per phase. */
  maxTotals: Record<string, number>;
  /** Set by Stop sync: later progress events are ignored. */
  cancelled: boolean;
  seenChatIds: string[];
}

export const IDLE_SOURCE: SourceState = {
  phase: null,
  done: 0,
  total: 0,
  phaseText: "",
  error: null,
  summary: null,
  maxTotals: {},
  cancelled: false,
  seenChatIds: [],
};

const FAILED_TEXT: Record<SourceKey, string> = { imessage: "Sync failed.", whatsapp: "WhatsApp sync failed.", gallery: "Gallery sync failed." };
const MEDIA_PHASE: Record<SourceKey, string | null> = { imessage: "uploading_attachments", whatsapp: "uploading_media", gallery: null };

const emptyMessaging = (): MessagingSummary => ({ messages: 0, chats: 0, media: 0 });

export interface ProgressPayload {
  phase?: unknown;
  done?: unknown;
  total?: unknown;
  phaseText?: unknown;
}

export function onProgress(s: SourceState, source: SourceKey, p: ProgressPayload): SourceState {
  if (s.cancelled || typeof p.phase !== "string") return s;
  const phase = p.phase;
  const done = n(p.done);
  const total = n(p.total);
  const phaseText = typeof p.phaseText === "string" ? p.phaseText : "";
  const next: SourceState = { ...s, phase, done, total, phaseText };
  if (total > 0) next.maxTotals = { ...s.maxTotals, [phase]: Math.max(s.maxTotals[phase] ?? 0, total) };
  if (phase === "failed") next.error = phaseText || FAILED_TEXT[source];
  if (phase === "complete") next.error = null;
  if (source !== "gallery") {
    if ((phase === "uploading_messages" || phase === "backfill_messages") && done === 0) {
      next.seenChatIds = [];
      next.summary = null;
    }
    if (phase === MEDIA_PHASE[source] && total > 0) {
      const sum = (next.summary as MessagingSummary | null) ?? emptyMessaging();
      next.summary = { ...sum, media: Math.max(sum.media, total) };
    }
  }
  return next;
}

export interface BatchPayload {
  chatIds?: unknown;
  chatCount?: unknown;
  totalMessages?: unknown;
}

/** A batch of uploaded messages (iMessage and WhatsApp). */
export function onMessageBatch(s: SourceState, p: BatchPayload): SourceState {
  if (s.cancelled) return s;
  const ids = Array.isArray(p.chatIds) ? p.chatIds.filter((x): x is string => typeof x === "string") : [];
  const seen = ids.length > 0 ? Array.from(new Set([...s.seenChatIds, ...ids])) : s.seenChatIds;
  const sum = (s.summary as MessagingSummary | null) ?? emptyMessaging();
  return {
    ...s,
    seenChatIds: seen,
    summary: {
      ...sum,
      messages: sum.messages + n(p.totalMessages),
      chats: seen.length > 0 ? seen.length : Math.max(sum.chats, n(p.chatCount)),
    },
  };
}

export function onGalleryBatch(s: SourceState, p: { uploadedAssets?: unknown }): SourceState {
  if (s.cancelled) return s;
  return { ...s, summary: { photos: n(p.uploadedAssets), retrying: 0 } };
}

const isFinal = (phase: string | null) => phase === null || phase === "complete" || phase === "failed";

/** The driver's events: which sources it finished, failed or never reached. */
export function onOrchestrator(s: SourceState, source: SourceKey, stage: unknown, currentSource: unknown): SourceState {
  // The Mac's store runs as the iMessage source.
  const mine = currentSource === source || (source === "imessage" && currentSource === "mac_messages");
  if (stage === "starting") return { ...IDLE_SOURCE };
  if (stage === "source_complete" && mine) return s.phase === "failed" ? s : { ...s, phase: "complete" };
  if ((stage === "source_failed" && mine) || stage === "all_complete") return isFinal(s.phase) ? s : { ...s, phase: "failed" };
  return s;
}

export function markCancelled(s: SourceState): SourceState {
  return { ...s, cancelled: true, phase: isFinal(s.phase) ? s.phase : "failed", error: "Cancelled", phaseText: "Cancelled" };
}

export function markInterrupted(s: SourceState): SourceState {
  if (isFinal(s.phase)) return s;
  return { ...s, cancelled: true, phase: "failed", error: "interrupted", phaseText: "Interrupted" };
}

/** The part of the state kept in the session snapshot. */
export function snapshotOf(s: SourceState) {
  return { phase: s.phase, done: s.done, total: s.total, phaseText: s.phaseText, error: s.error, summary: s.summary, seenChatIds: s.seenChatIds };
}

export function restoreSnapshot(v: unknown): SourceState {
  if (!v || typeof v !== "object") return { ...IDLE_SOURCE };
  const o = v as Record<string, unknown>;
  return {
    ...IDLE_SOURCE,
    phase: typeof o.phase === "string" ? o.phase : null,
    done: n(o.done),
    total: n(o.total),
    phaseText: typeof o.phaseText === "string" ? o.phaseText : "",
    error: typeof o.error === "string" ? o.error : null,
    summary: o.summary && typeof o.summary === "object" ? (o.summary as MessagingSummary | PhotoSummary) : null,
    seenChatIds: Array.isArray(o.seenChatIds) ? o.seenChatIds.filter((x): x is string => typeof x === "string") : [],
  };
}
