// The date range of a sync: presets, the window they stand for and its texts.
import { dayOf, dayOfYmdText, midnightOf, monthDayYear } from "./dates";
import { getJson, KEYS, setJson } from "./storage";

export type Preset = "30d" | "12m" | "all" | "custom";

export interface DateRange {
  preset: Preset;
  /** "YYYY-MM-DD" or "" */
  from: string;
  /** "YYYY-MM-DD" or "" (the last day included) */
  to: string;
}

export const PRESETS: Array<{ key: Preset; label: string; hint: string }> = [
  { key: "30d", label: "Last 30 days", hint: "Just the last month — the quickest way to try Quillmark." },
  { key: "12m", label: "Last 12 months", hint: "The past year of conversations and photos." },
  { key: "all", label: "All time", hint: "Include your complete available history." },
  { key: "custom", label: "Custom", hint: "Pick your own start and end dates below." },
];

export const ALL_TIME: DateRange = { preset: "all", from: "", to: "" };

/** The stored range when it is an object with three strings; a preset we do not know is "all". */
export function readStoredRange(): DateRange {
  const v = getJson<Record<string, unknown>>("local", KEYS.dateRange);
  if (!v || typeof v !== "object" || typeof v.preset !== "string" || typeof v.from !== "string" || typeof v.to !== "string")
    return { ...ALL_TIME };
  const preset = PRESETS.some((p) => p.key === v.preset) ? (v.preset as Preset) : "all";
  return { preset, from: v.from, to: v.to };
}

export function storeRange(r: DateRange): void {
  setJson("local", KEYS.dateRange, r);
}

/** The window as instants: start inclusive, end exclusive; null for an open end. */
export interface Bounds {
  from: Date | null;
  to: Date | null;
}

/** Local midnights, counted in calendar days so a daylight-saving change never shifts them. */
export function boundsOf(r: DateRange, now: Date = new Date()): Bounds {
  const today = dayOf(now);
  switch (r.preset) {
    case "30d":
      return { from: midnightOf(today - 30), to: null };
    case "12m":
      return { from: midnightOf(today - 365), to: null };
    case "custom": {
      const from = dayOfYmdText(r.from);
      const to = dayOfYmdText(r.to);
      return { from: from === null ? null : midnightOf(from), to: to === null ? null : midnightOf(to + 1) };
    }
    default:
      return { from: null, to: null };
  }
}

export function isRangeSet(b: Bounds): boolean {
  return b.from !== null || b.to !== null;
}

/** The bounds as the native side takes them: ISO 8601 instants or null. */
export function wireBounds(b: Bounds): { fromDate: string | null; toDate: string | null } {
  return { fromDate: b.from ? b.from.toISOString() : null, toDate: b.to ? b.to.toISOString() : null };
}

/** Day numbers of the window: first day (null for none) and last day included (null for open). */
export function windowDays(b: Bounds): { first: number | null; last: number | null } {
  return { first: b.from ? dayOf(b.from) : null, last: b.to ? dayOf(new Date(b.to.getTime() - 1)) : null };
}

/** "all time", "last 30 days", or "Mar 1, 2024 → today" for a custom range. */
export function rangeText(r: DateRange): string {
  if (r.preset === "custom") {
    const from = dayOfYmdText(r.from);
    const to = dayOfYmdText(r.to);
    return `${from === null ? "the beginning" : monthDayYear(from)} → ${to === null ? "today" : monthDayYear(to)}`;
  }
  if (r.preset === "all") return "all time";
  return (PRESETS.find((p) => p.key === r.preset)?.label ?? "All time").toLowerCase();
}

/** "Mar 1, 2024 – today" for the "Showing conversations active …" line. */
export function activeSpanText(b: Bounds): string {
  const { first, last } = windowDays(b);
  return `${first === null ? "from the beginning" : monthDayYear(first)} – ${last === null ? "today" : monthDayYear(last)}`;
}
