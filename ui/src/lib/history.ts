// The run history as the history page shows it.
import { parseInstant } from "./dates";
import { notSentOf, notSentTotal, type NotSent } from "./notSent";
import { n, SOURCE_LABELS, type SourceKey } from "./syncTypes";

export interface RunSource {
  source?: string;
  attempted?: boolean;
  success?: boolean;
  messagesNew?: number;
  mediaNew?: number;
  mediaUploaded?: number | null;
  messagesSynced?: number;
  mediaSynced?: number;
  mediaPendingRetry?: number;
  mediaDuplicateContent?: number;
  messagesLeftOut?: number;
  messagesUnreadable?: number;
  messagesWaiting?: number;
  mediaNotStaged?: number;
  chatIds?: string[] | null;
  error?: string | null;
}

export interface RunRecord {
  runId?: string;
  startedAt?: string;
  finishedAt?: string;
  mode?: string;
  dateFrom?: string | null;
  dateTo?: string | null;
  sources?: RunSource[] | null;
}

export interface SourceLine {
  source: SourceKey;
  label: string;
  messages: number;
  media: number;
  error: string | null;
}

export interface ShownRun {
  id: string;
  when: string;
  dayLabel: string;
  mode: "full history" | "manual";
  duration: string | null;
  sources: SourceKey[];
  newItems: number;
  total: number;
  deferred: number;
  skipped: number;
  /** What the run read but did not send, over its sources. */
  notSent: NotSent;
  status: "ok" | "warn";
  breakdown: SourceLine[];
  range: string | null;
  finishedAt: number;
}

const US_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "3:07 PM" */
export function clock(d: Date): string {
  const h = d.getHours() % 12 || 12;
  return `${h}:${String(d.getMinutes()).padStart(2, "0")} ${d.getHours() < 12 ? "AM" : "PM"}`;
}

/** "Today", "Yesterday", "Mar 5" or "Mar 5, 2023". */
export function dayLabel(d: Date, now: Date): string {
  const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(d, now)) return "Today";
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, y)) return "Yesterday";
  const md = `${US_MONTHS[d.getMonth()]} ${d.getDate()}`;
  return d.getFullYear() === now.getFullYear() ? md : `${md}, ${d.getFullYear()}`;
}

/** "12s", "3m", "3m 4s". */
export function durationText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  const rest = s % 60;
  return rest === 0 ? `${m}m` : `${m}m ${rest}s`;
}

const isUtcMidnight = (d: Date) => d.getUTCHours() === 0 && d.getUTCMinutes() === 0 && d.getUTCSeconds() === 0 && d.getUTCMilliseconds() === 0;

function usDate(d: Date, utc: boolean): string {
  const [y, m, day] = utc ? [d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()] : [d.getFullYear(), d.getMonth(), d.getDate()];
  return `${US_MONTHS[m]} ${day}, ${y}`;
}

/**
 * The run's date window. Run records carry local calendar days written as UTC midnights;
 * those are shown in UTC so the day does not move with the viewer's zone, and their end
 * day is not moved back. Any other end is exclusive and moved back by a millisecond.
 */
export function rangeLabel(from: string | null | undefined, to: string | null | undefined): string | null {
  const f = parseInstant(from);
  const t = parseInstant(to);
  if (!f && !t) return null;
  const first = f ?? t;
  const utc = first !== null && isUtcMidnight(first);
  const end = t ? (utc ? t : new Date(t.getTime() - 1)) : null;
  if (f && end) return `${usDate(f, utc)} – ${usDate(end, utc)}`;
  if (f) return `since ${usDate(f, utc)}`;
  return `up to ${usDate(end as Date, utc)}`;
}

const KEYS: SourceKey[] = ["imessage", "whatsapp", "gallery"];
const mediaOf = (s: RunSource) => (s.mediaUploaded === null || s.mediaUploaded === undefined ? n(s.mediaNew) : n(s.mediaUploaded));
const mediaTotal = (s: RunSource) => (s.mediaUploaded === null || s.mediaUploaded === undefined ? n(s.mediaSynced) : n(s.mediaUploaded));

export function showRun(r: RunRecord, now: Date, index = 0): ShownRun {
  const started = parseInstant(r.startedAt);
  const finished = parseInstant(r.finishedAt);
  const at = finished ?? started;
  const sources = (r.sources ?? []).filter((s): s is RunSource => !!s && typeof s === "object");
  const known = sources.filter((s) => KEYS.includes(s.source as SourceKey));
  const breakdown: SourceLine[] = KEYS.filter((k) => known.some((s) => s.source === k)).map((k) => {
    const mine = known.filter((s) => s.source === k);
    const err = mine.map((s) => s.error).find((e) => typeof e === "string" && e !== "") ?? null;
    return {
      source: k,
      label: SOURCE_LABELS[k],
      messages: mine.reduce((a, s) => a + n(s.messagesNew), 0),
      media: mine.reduce((a, s) => a + mediaOf(s), 0),
      error: err,
    };
  });
  const deferred = sources.reduce((a, s) => a + n(s.mediaPendingRetry), 0);
  const notSent = notSentOf(...sources);
  const dl = at ? dayLabel(at, now) : "—";
  return {
    id: r.runId ?? `run-${index}`,
    when: at ? `${dl}, ${clock(at)}` : "—",
    dayLabel: dl,
    mode: r.mode === "backfill" ? "full history" : "manual",
    duration: started && finished ? durationText(finished.getTime() - started.getTime()) : null,
    sources: breakdown.map((b) => b.source),
    newItems: sources.reduce((a, s) => a + n(s.messagesNew) + mediaOf(s), 0),
    total: sources.reduce((a, s) => a + n(s.messagesSynced) + mediaTotal(s), 0),
    deferred,
    skipped: sources.reduce((a, s) => a + n(s.mediaDuplicateContent), 0),
    notSent,
    status: sources.length > 0 && sources.every((s) => s.success === true) && deferred === 0 && notSentTotal(notSent) === 0 ? "ok" : "warn",
    breakdown,
    range: rangeLabel(r.dateFrom, r.dateTo),
    finishedAt: at?.getTime() ?? 0,
  };
}

/**
 * Whole percentages that add up to 100, by the largest-remainder method: each share is
 * rounded down, then the points left go to the largest remainders.
 */
export function largestRemainder(values: number[]): number[] {
  const total = values.reduce((a, b) => a + b, 0);
  if (total <= 0) return values.map(() => 0);
  const exact = values.map((v) => (v / total) * 100);
  const out = exact.map(Math.floor);
  let left = 100 - out.reduce((a, b) => a + b, 0);
  const order = exact.map((e, i) => [e - Math.floor(e), i] as const).sort((a, b) => b[0] - a[0] || a[1] - b[1]);
  for (const [, i] of order) {
    if (left <= 0) break;
    out[i] += 1;
    left -= 1;
  }
  return out;
}

/** Bar heights of the chart: 20 px plus up to 100 px by the run's share of the largest. */
export function barHeights(newItems: number[]): number[] {
  const max = Math.max(0, ...newItems);
  return newItems.map((v) => 20 + (max > 0 ? (v / max) * 100 : 0));
}
