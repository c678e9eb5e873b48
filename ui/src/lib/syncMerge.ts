// Combining the answers of a run: several date windows into one summary, a summary
// carried over a network-loss replay, and what such a replay still has to run.
import { NOT_SENT_KEYS } from "./notSent";
import { isCancelledText, n, type SourceKey, type SourceResult, type SyncSelection, type SyncSummary } from "./syncTypes";

const SUMMED = ["messagesSynced", "mediaSynced", "messagesNew", "mediaNew", "mediaUnresolved", "mediaDuplicateContent", ...NOT_SENT_KEYS] as const;

const hasError = (r: SourceResult) => typeof r.error === "string" && r.error !== "";

function sumOrNone(a: number | null | undefined, b: number | null | undefined): number | null {
  const none = (v: number | null | undefined) => v === null || v === undefined;
  return none(a) && none(b) ? null : n(a) + n(b);
}

function earliest(a: string | null | undefined, b: string | null | undefined): string | null {
  const items = [a, b].filter((x): x is string => typeof x === "string" && x !== "");
  if (items.length === 0) return null;
  return items.reduce((x, y) => (new Date(y).getTime() < new Date(x).getTime() ? y : x));
}

/** One source's results of two windows (a: so far, b: the new answer). */
export function mergeResult(a: SourceResult, b: SourceResult): SourceResult {
  const attempted = a.attempted === true || b.attempted === true;
  const sideOk = (r: SourceResult) => r.attempted !== true || r.success === true;
  const out: SourceResult = {
    attempted,
    success: attempted && sideOk(a) && sideOk(b),
    chatsSynced: Math.max(n(a.chatsSynced), n(b.chatsSynced)),
    historyFloorChats: Math.max(n(a.historyFloorChats), n(b.historyFloorChats)),
    historyFloor: earliest(a.historyFloor, b.historyFloor),
    mediaPendingRetry: b.attempted === true ? n(b.mediaPendingRetry) : n(a.mediaPendingRetry),
    mediaUploaded: sumOrNone(a.mediaUploaded, b.mediaUploaded),
    messagesUploaded: sumOrNone(a.messagesUploaded, b.messagesUploaded),
    photosNotInBackup: n(a.photosNotInBackup) + n(b.photosNotInBackup),
    error: hasError(a) ? a.error : (b.error ?? null),
    errorKind: hasError(a) ? (a.errorKind ?? null) : (b.errorKind ?? null),
  };
  for (const k of SUMMED) out[k] = n(a[k]) + n(b[k]);
  return out;
}

const EMPTY: SourceResult = {};

export function mergeSummaries(a: SyncSummary | null, b: SyncSummary): SyncSummary {
  if (!a) return b;
  return {
    imessage: mergeResult(a.imessage ?? EMPTY, b.imessage ?? EMPTY),
    whatsapp: mergeResult(a.whatsapp ?? EMPTY, b.whatsapp ?? EMPTY),
    gallery: mergeResult(a.gallery ?? EMPTY, b.gallery ?? EMPTY),
  };
}

/**
 * A replay keeps the sources it did not run as they were; the sources it ran take the
 * combined counts, but their outcome (success, error, kind) is the new run's.
 */
export function carrySummary(carried: SyncSummary, fresh: SyncSummary): SyncSummary {
  const one = (a: SourceResult, b: SourceResult): SourceResult => {
    if (b.attempted !== true) return a;
    return { ...mergeResult(a, b), success: b.success === true, error: b.error ?? null, errorKind: b.errorKind ?? null };
  };
  return {
    imessage: one(carried.imessage ?? EMPTY, fresh.imessage ?? EMPTY),
    whatsapp: one(carried.whatsapp ?? EMPTY, fresh.whatsapp ?? EMPTY),
    gallery: one(carried.gallery ?? EMPTY, fresh.gallery ?? EMPTY),
  };
}

/** A window whose answer shows a cancelled source ends the run. */
export function windowCancelled(s: SyncSummary): boolean {
  return [s.imessage, s.whatsapp, s.gallery].some((r) => isCancelledText(r?.error));
}

/** Answers for the Mac's store carry the iMessage result under "macMessages". */
export function normaliseAnswer(raw: unknown, isMac: boolean): SyncSummary {
  const o = (raw && typeof raw === "object" ? raw : {}) as Partial<SyncSummary>;
  const pick = (v: unknown): SourceResult => (v && typeof v === "object" ? (v as SourceResult) : {});
  return {
    imessage: isMac ? pick(o.macMessages) : pick(o.imessage),
    whatsapp: pick(o.whatsapp),
    gallery: pick(o.gallery),
  };
}

const cleanlyDone = (r: SourceResult | undefined) => r?.attempted === true && r.success === true && !hasError(r);

export type ReplayPlan =
  | { kind: "none" }
  | { kind: "again" }
  | { kind: "reduced"; selection: SyncSelection; carried: SourceKey[]; carry: SyncSummary };

/**
 * What a replay after a lost network runs: everything again without an earlier summary;
 * otherwise only the sources that did not finish cleanly, carrying the rest (and the
 * photos already uploaded) forward.
 */
export function replayPlan(selection: SyncSelection, last: SyncSummary | null, isMac: boolean, photosUploaded: number): ReplayPlan {
  if (!last) return { kind: "again" };
  const sel: SyncSelection = { ...selection };
  const carried: SourceKey[] = [];
  const imSelected = isMac ? sel.macMessages === true : sel.imessage;
  if (imSelected && cleanlyDone(last.imessage)) {
    if (isMac) sel.macMessages = false;
    else sel.imessage = false;
    carried.push("imessage");
  }
  if (sel.whatsapp && cleanlyDone(last.whatsapp)) {
    sel.whatsapp = false;
    carried.push("whatsapp");
  }
  if (sel.gallery && cleanlyDone(last.gallery)) {
    sel.gallery = false;
    carried.push("gallery");
  }
  const remaining = (isMac ? sel.macMessages === true : sel.imessage) || sel.whatsapp || sel.gallery;
  if (!remaining) return { kind: "none" };
  let carry = last;
  if (sel.gallery && photosUploaded > 0) {
    const g = last.gallery ?? {};
    carry = {
      ...last,
      gallery: {
        ...g,
        mediaSynced: n(g.mediaSynced) + photosUploaded,
        mediaNew: n(g.mediaNew) + photosUploaded,
        mediaUploaded: n(g.mediaUploaded) + photosUploaded,
      },
    };
  }
  return { kind: "reduced", selection: sel, carried, carry };
}
