// What the service already holds of a chat: the spans of its coverage ranges, the gaps a
// window leaves in them, whether the chat has news since the last sync, and its badge.
import { dayOf, dayOfYmd, isLocalMidnight, monthDayYear, parseInstant } from "./dates";

export interface CoverageRange {
  source?: string;
  chatRef: string;
  targetFrom?: string | null;
  targetTo?: string | null;
  coveredFrom?: string | null;
  coveredThrough?: string | null;
  firstMsgId?: number | null;
  lastMsgId?: number | null;
  status?: string;
  messageCount?: number;
  mediaCount?: number;
}

export interface ServerChatEntry {
  chatId: string;
  syncComplete?: boolean;
  lastId?: number | null;
  syncedThrough?: string | null;
}

/** Days of a span; first null means "from the beginning". */
export interface DaySpan {
  first: number | null;
  last: number;
}

const DAY_1970 = 0;
export const DAY_2001 = dayOfYmd(2001, 1, 1);

export const isComplete = (r: CoverageRange) => r.status === "complete";

/**
 * The local days a range covers: a complete range its requested window, another its
 * covered part. No readable end means no span; the end of a complete range at local
 * midnight belongs to the day before (the window's end is exclusive).
 */
export function spanOf(r: CoverageRange): DaySpan | null {
  const complete = isComplete(r);
  const end = parseInstant(complete ? r.targetTo : r.coveredThrough);
  if (!end) return null;
  const last = complete && isLocalMidnight(end) ? dayOf(new Date(end.getTime() - 1)) : dayOf(end);
  const start = parseInstant(complete ? r.targetFrom : r.coveredFrom);
  return { first: start ? dayOf(start) : null, last };
}

/** Spans of the complete ranges, the ones a gap is measured against. */
export function completeSpans(ranges: CoverageRange[]): DaySpan[] {
  return ranges.filter(isComplete).map(spanOf).filter((s): s is DaySpan => s !== null);
}

/**
 * The parts of the window [first, last] that no complete range holds. A window without
 * start begins on 2001-01-01; a gap that then starts there keeps no start.
 */
export function gaps(first: number | null, last: number, spans: DaySpan[]): DaySpan[] {
  const out: DaySpan[] = [];
  let cursor = first ?? DAY_2001;
  const sorted = [...spans].sort((a, b) => (a.first ?? DAY_1970) - (b.first ?? DAY_1970));
  for (const s of sorted) {
    if (cursor > last) break;
    const start = s.first ?? DAY_1970;
    if (s.last < cursor || start > last) continue;
    if (start > cursor) out.push({ first: cursor, last: start - 1 });
    cursor = Math.max(cursor, s.last + 1);
  }
  if (cursor <= last) out.push({ first: cursor, last });
  if (first === null && out.length > 0 && out[0].first === DAY_2001) out[0] = { ...out[0], first: null };
  return out;
}

const MAC_ID_OFFSET = 1_000_000_000;

/** Whole seconds of an instant. */
const secs = (d: Date) => Math.floor(d.getTime() / 1000);

/** The instant whose local clock reads what the given instant's UTC clock reads. */
function utcFieldsAsLocal(d: Date): Date {
  return new Date(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds());
}

export interface ChatActivity {
  lastActivity?: string | null;
  firstActivity?: string | null;
  lastMessageId?: number | null;
  mediaMissing?: number;
  mediaPendingRetry?: number;
}

/** Whether the chat has messages the service does not hold yet. */
export function newSinceLastSync(chat: ChatActivity, server: ServerChatEntry | undefined, ranges: CoverageRange[], isMac: boolean): boolean {
  const last = parseInstant(chat.lastActivity);
  const complete = ranges.filter(isComplete);
  if (isMac && complete.length > 0) {
    const ends = complete.map((r) => parseInstant(r.targetTo)).filter((d): d is Date => d !== null);
    if (ends.length > 0 && last) return last.getTime() >= Math.max(...ends.map((d) => d.getTime()));
  }
  const lastId = server?.lastId;
  const mine = chat.lastMessageId;
  if (typeof lastId === "number" && typeof mine === "number" && (lastId >= MAC_ID_OFFSET) === (mine >= MAC_ID_OFFSET)) return mine > lastId;
  const through = parseInstant(server?.syncedThrough);
  if (through && last) {
    // Older service answers wrote local times as if they were UTC; a chat counts as newer
    // only when it differs from both readings and is later than the earlier one.
    const a = secs(through);
    const b = secs(utcFieldsAsLocal(through));
    const l = secs(last);
    return l !== a && l !== b && l > Math.min(a, b);
  }
  return false;
}

export interface BraidContext {
  /** The window's first day (null: none) and last day (null: open end, today counts). */
  windowFirst: number | null;
  windowLast: number | null;
  today: number;
  rangeSet: boolean;
  ranges: CoverageRange[];
  server: ServerChatEntry | undefined;
  isNew: boolean;
}

/** The chat's active days inside the window, or null when it has none. */
export function activeSpan(chat: ChatActivity, c: BraidContext): DaySpan | null {
  const first = parseInstant(chat.firstActivity);
  const last = parseInstant(chat.lastActivity);
  const starts = [first ? dayOf(first) : null, c.windowFirst].filter((x): x is number => x !== null);
  const start = starts.length > 0 ? Math.max(...starts) : null;
  const end = Math.min(last ? dayOf(last) : Infinity, c.windowLast ?? c.today);
  if (start !== null && start > end) return null;
  return { first: start, last: end };
}

export function fullyBraided(chat: ChatActivity, c: BraidContext): boolean {
  if ((chat.mediaMissing ?? 0) > 0 || (chat.mediaPendingRetry ?? 0) > 0) return false;
  if (c.windowLast === null && c.isNew) return false;
  const span = activeSpan(chat, c);
  const noGap = span === null || gaps(span.first, span.last, completeSpans(c.ranges)).length === 0;
  if (c.rangeSet || c.ranges.length > 0) return noGap;
  return c.server?.syncComplete === true || (parseInstant(chat.firstActivity) !== null && noGap);
}

export type Badge = "full" | "partial" | "none" | "unknown";

/**
 * `serverKnown`: the service's state of the chats could be read. Without it a chat the
 * service may hold is not said to be "Not braided": its status is unknown.
 */
export function badgeOf(full: boolean, server: ServerChatEntry | undefined, ranges: CoverageRange[], serverKnown = true): Badge {
  if (full) return "full";
  if (server !== undefined || ranges.length > 0) return "partial";
  return serverKnown ? "none" : "unknown";
}

export const BADGE_LABELS: Record<Badge, string> = { full: "Fully braided", partial: "Partially braided", none: "Not braided", unknown: "Status unknown" };

export const BADGE_LEGEND: Record<Badge, string> = {
  full: "Everything currently in this chat has been added to Harborvale.",
  partial: "Some of this chat is in Harborvale. There's more you can still add.",
  none: "Nothing from this chat has been added yet.",
  unknown: "Harborvale couldn't be asked about this chat just now.",
};

/** "Mar 1, 2024 – Apr 2, 2024", "Mar 1, 2024", or "up to Apr 2, 2024". */
export function spanText(s: DaySpan, upTo = "up to "): string {
  if (s.first === null) return `${upTo}${monthDayYear(s.last)}`;
  if (s.first === s.last) return monthDayYear(s.first);
  return `${monthDayYear(s.first)} – ${monthDayYear(s.last)}`;
}

/** The whole span of some ranges: earliest start to latest end. */
export function overallSpan(spans: DaySpan[]): DaySpan | null {
  if (spans.length === 0) return null;
  const first = spans.some((s) => s.first === null) ? null : Math.min(...spans.map((s) => s.first as number));
  return { first, last: Math.max(...spans.map((s) => s.last)) };
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export interface TooltipChat extends ChatActivity {
  messageCount?: number;
  mediaCount?: number;
  mediaNotInBackup?: number;
}

export function badgeTooltip(badge: Badge, chat: TooltipChat, opts: { whatsapp: boolean; isMac: boolean; ranges: CoverageRange[]; server?: ServerChatEntry }): string {
  if (badge === "none") return "Not braided — nothing from this chat has been added to Harborvale yet.";
  if (badge === "unknown") return "Status unknown — we couldn't check this chat with Harborvale just now. We'll try again shortly.";
  const msgs = chat.messageCount ?? 0;
  const figure = `${opts.whatsapp ? "up to " : ""}${msgs} ${plural(msgs, "msg", "msgs")}`;
  const notInBackup = chat.mediaNotInBackup ?? 0;
  const missing = chat.mediaMissing ?? 0;
  const pending = chat.mediaPendingRetry ?? 0;
  if (badge === "full") {
    const span = overallSpan(completeSpans(opts.ranges));
    let t = "Fully braided — everything currently in this chat has been added to Harborvale.";
    if (span) t += ` Braided ${spanText(span)}.`;
    t += ` ${figure}`;
    if ((chat.mediaCount ?? 0) > 0) t += ` · ${chat.mediaCount} media`;
    if (notInBackup > 0)
      t += `. ${notInBackup} ${plural(notInBackup, "photo wasn't", "photos weren't")} in this backup (still in iCloud) — open this chat in Messages on your Mac so they download, then sync from the Mac to add them.`;
    return t;
  }
  const span = overallSpan(opts.ranges.map(spanOf).filter((s): s is DaySpan => s !== null));
  const through = parseInstant(opts.server?.syncedThrough);
  let t = "Partially braided — some of this chat is in Harborvale, and there's more you can still add. ";
  if (span) t += `Braided ${spanText(span)}. `;
  else if (through) t += `Braided through ${monthDayYear(dayOf(through))}. `;
  t += `${figure} in this chat.`;
  if (missing > 0)
    t += opts.isMac
      ? ` ${missing} ${plural(missing, "photo is", "photos are")} still in iCloud — open this chat in Messages so they download, then sync again.`
      : ` ${missing} ${plural(missing, "photo wasn't", "photos weren't")} on your Mac when this chat was synced. Sync this chat from here to add any this backup has.`;
  if (pending > 0)
    t += ` ${pending} ${plural(pending, "attachment didn't", "attachments didn't")} finish uploading — ${plural(pending, "it", "they")}'ll upload on your next sync.`;
  return t;
}
