// Turning the user's picks into the request the sync screen runs.
import { completeSpans, gaps, type CoverageRange, type ServerChatEntry } from "./coverage";
import type { Bounds } from "./dateRange";
import { midnightOf } from "./dates";
import type { DateWindow, RunRequest, SourceKey, SyncMode, SyncSelection } from "./syncTypes";

/** A picked photo: its file's size and its capture time as the library lists it. */
export interface PickedPhoto {
  size: number;
  /** UTC without a zone; null when the photo has no capture time. */
  takenAt: string | null;
}

/** A photo's capture time, read as UTC (the library writes it without a zone). */
export function takenAtMs(takenAt: string | null | undefined): number | null {
  if (!takenAt) return null;
  const t = Date.parse(/[zZ]|[+-]\d\d:\d\d$/.test(takenAt) ? takenAt : `${takenAt}Z`);
  return Number.isNaN(t) ? null : t;
}

/** In the window: not before its start, before its end; a photo without a capture time always is. */
export function takenInWindow(takenAt: string | null | undefined, b: Bounds): boolean {
  const t = takenAtMs(takenAt);
  if (t === null) return true;
  if (b.from && t < b.from.getTime()) return false;
  if (b.to && t >= b.to.getTime()) return false;
  return true;
}

/**
 * The picked photos a run sends: a run reads only the photos of its window, so picks
 * outside it are neither sent nor counted (they come back when the window widens).
 */
export function photosInWindow(picked: Map<string, PickedPhoto>, b: Bounds): Map<string, PickedPhoto> {
  return new Map([...picked].filter(([, p]) => takenInWindow(p.takenAt, b)));
}

export interface Picks {
  /** Selected sources before the picks decide them. */
  sources: Set<SourceKey>;
  /** Chats listed per source, in list order. */
  listed: { imessage: string[]; whatsapp: string[] };
  picked: { imessage: Set<string>; whatsapp: Set<string> };
  photos: Set<string>;
  photosOffered: boolean;
  isMac: boolean;
}

/** The ids to send: null when every listed chat is picked (all chats, also later ones). */
function idsFor(listed: string[], picked: Set<string>): string[] | null {
  const inList = listed.filter((id) => picked.has(id));
  if (listed.length > 0 && inList.length === listed.length) return null;
  return [...inList].sort();
}

export function buildRequest(p: Picks, bounds: { fromDate: string | null; toDate: string | null }, mode: SyncMode, kickId: number): RunRequest {
  const im = p.listed.imessage.filter((id) => p.picked.imessage.has(id));
  const wa = p.isMac ? [] : p.listed.whatsapp.filter((id) => p.picked.whatsapp.has(id));
  const gallery = p.photosOffered && !p.isMac && p.photos.size > 0;
  const sources: SourceKey[] = [];
  if (p.sources.has("imessage") && im.length > 0) sources.push("imessage");
  if (p.sources.has("whatsapp") && wa.length > 0) sources.push("whatsapp");
  if (gallery) sources.push("gallery");
  return {
    sources,
    forceFull: true,
    mode,
    kickId,
    imessageChatIds: idsFor(p.listed.imessage, p.picked.imessage),
    whatsappChatIds: p.isMac ? [] : idsFor(p.listed.whatsapp, p.picked.whatsapp),
    galleryAssetIds: gallery ? [...p.photos].sort() : null,
    fromDate: bounds.fromDate,
    toDate: bounds.toDate,
    windows: null,
  };
}

export type WindowPlan = { kind: "whole" } | { kind: "covered" } | { kind: "gaps"; windows: DateWindow[] };

/**
 * With one chat, a custom range with an end and no photos, only the parts of the range
 * the chat's complete coverage does not hold are sent.
 */
export function planWindows(first: number | null, last: number, ranges: CoverageRange[]): WindowPlan {
  const g = gaps(first, last, completeSpans(ranges));
  if (g.length === 0) return { kind: "covered" };
  if (g.length === 1 && g[0].first === first && g[0].last === last) return { kind: "whole" };
  return {
    kind: "gaps",
    windows: g.map((s) => ({
      fromDate: s.first === null ? null : midnightOf(s.first).toISOString(),
      toDate: midnightOf(s.last + 1).toISOString(),
    })),
  };
}

export type Hints = Partial<Record<"imessage" | "whatsapp", boolean>>;

/** True for a source when every picked chat of it is complete on the service; else left out. */
export function completionHints(picked: { imessage: string[]; whatsapp: string[] }, server: { imessage: ServerChatEntry[]; whatsapp: ServerChatEntry[] } | null): Hints {
  const hints: Hints = {};
  if (!server) return hints;
  for (const s of ["imessage", "whatsapp"] as const) {
    const complete = new Set(server[s].filter((e) => e.syncComplete === true).map((e) => e.chatId));
    if (picked[s].length > 0 && picked[s].every((id) => complete.has(id))) hints[s] = true;
  }
  return hints;
}

export interface ProfileLike {
  external_sources?: Array<{ source_name?: string; extra_data?: { sync_complete?: boolean | null; historical_sync_complete?: boolean | null } | null }> | null;
}

function historicallyComplete(source: "imessage" | "whatsapp", hints: Hints, profile: ProfileLike): boolean {
  if (hints[source] !== undefined) return hints[source] === true;
  const name = source === "imessage" ? "imessages" : "whatsapp";
  const entry = (profile.external_sources ?? []).find((e) => e?.source_name === name);
  return entry?.extra_data?.sync_complete === true || entry?.extra_data?.historical_sync_complete === true;
}

/** Backfill only for message sources whose history is not complete yet, and only without a range. */
export function decideMode(sources: SourceKey[], profile: ProfileLike | null, hints: Hints, rangeSet: boolean): SyncMode {
  if (!profile) return "forward";
  const messaging = sources.filter((s): s is "imessage" | "whatsapp" => s === "imessage" || s === "whatsapp");
  if (messaging.length > 0 && !rangeSet && messaging.some((s) => !historicallyComplete(s, hints, profile))) return "backfill";
  return "forward";
}

// ---- on the sync screen's side ------------------------------------------------

const KEYS_ALL: SourceKey[] = ["imessage", "whatsapp", "gallery"];

const idList = (v: unknown): string[] | null => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : null);
const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

/** The request as the route state carries it; missing or empty sources mean iMessage. */
export function parseRequest(state: unknown): RunRequest & { hasKick: boolean } {
  const o = (state && typeof state === "object" ? state : {}) as Record<string, unknown>;
  const sources = Array.isArray(o.sources) ? KEYS_ALL.filter((k) => (o.sources as unknown[]).includes(k)) : [];
  const windows = Array.isArray(o.windows)
    ? o.windows.filter((w): w is Record<string, unknown> => !!w && typeof w === "object").map((w) => ({ fromDate: text(w.fromDate), toDate: text(w.toDate) }))
    : null;
  const kick = typeof o.kickId === "number" && Number.isFinite(o.kickId) ? o.kickId : null;
  return {
    sources: sources.length > 0 ? sources : ["imessage"],
    forceFull: true,
    mode: o.mode === "backfill" ? "backfill" : "forward",
    kickId: kick ?? 0,
    hasKick: kick !== null,
    imessageChatIds: idList(o.imessageChatIds),
    whatsappChatIds: idList(o.whatsappChatIds),
    galleryAssetIds: idList(o.galleryAssetIds),
    fromDate: text(o.fromDate),
    toDate: text(o.toDate),
    windows,
  };
}

/** The selection "sync_all_sources" is sent for some of the request's sources. */
export function selectionFor(r: Pick<RunRequest, "imessageChatIds" | "whatsappChatIds" | "galleryAssetIds" | "fromDate" | "toDate">, sources: SourceKey[], isMac: boolean): SyncSelection {
  const has = (k: SourceKey) => sources.includes(k);
  return {
    imessage: !isMac && has("imessage"),
    whatsapp: !isMac && has("whatsapp"),
    gallery: !isMac && has("gallery"),
    macMessages: isMac && has("imessage"),
    imessageChatIds: r.imessageChatIds,
    whatsappChatIds: r.whatsappChatIds,
    galleryAssetIds: has("gallery") ? r.galleryAssetIds : null,
    fromDate: r.fromDate,
    toDate: r.toDate,
  };
}

/** The sources a selection covers, in the fixed order. */
export function sourcesOf(sel: SyncSelection): SourceKey[] {
  const out: SourceKey[] = [];
  if (sel.imessage || sel.macMessages) out.push("imessage");
  if (sel.whatsapp) out.push("whatsapp");
  if (sel.gallery) out.push("gallery");
  return out;
}
