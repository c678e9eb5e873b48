// Calendar days in the user's local time zone, counted as whole days so that a change
// to or from daylight saving never shifts a day (a local day is not always 24 hours).

const DAY_MS = 86_400_000;

/** The local calendar day of an instant, as a day number (days since 1970-01-01). */
export function dayOf(d: Date): number {
  return Math.round(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / DAY_MS);
}

/** The day number of a local calendar date (month from 1). */
export function dayOfYmd(y: number, m: number, d: number): number {
  return Math.round(Date.UTC(y, m - 1, d) / DAY_MS);
}

/** Local midnight at the start of a day number. */
export function midnightOf(day: number): Date {
  const u = new Date(day * DAY_MS);
  return new Date(u.getUTCFullYear(), u.getUTCMonth(), u.getUTCDate());
}

/** "2024-03-05" for a day number. */
export function ymdOf(day: number): string {
  return new Date(day * DAY_MS).toISOString().slice(0, 10);
}

/** The day number of a "2024-03-05" text, or null. */
export function dayOfYmdText(text: string | null | undefined): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? "");
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return null;
  const day = dayOfYmd(y, mo, d);
  return ymdOf(day) === text ? day : null;
}

/** An instant from a date-time text; null when absent or unreadable. */
export function parseInstant(text: unknown): Date | null {
  if (typeof text !== "string" || text.trim() === "") return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** True when the instant is exactly local midnight. */
export function isLocalMidnight(d: Date): boolean {
  return d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0 && d.getMilliseconds() === 0;
}

/** Today's day number. */
export function today(now: Date = new Date()): number {
  return dayOf(now);
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const LONG_MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

function parts(day: number): [number, number, number] {
  const u = new Date(day * DAY_MS);
  return [u.getUTCFullYear(), u.getUTCMonth(), u.getUTCDate()];
}

/** "5 Mar 2024": day, short month and year. */
export function dayMonthYear(day: number): string {
  const [y, m, d] = parts(day);
  return `${d} ${MONTHS[m]} ${y}`;
}

/** "Mar 5, 2024": short month, day and year. */
export function monthDayYear(day: number): string {
  const [y, m, d] = parts(day);
  return `${MONTHS[m]} ${d}, ${y}`;
}

/** "March 5, 2024": long month, day and year. */
export function longMonthDayYear(day: number): string {
  const [y, m, d] = parts(day);
  return `${LONG_MONTHS[m]} ${d}, ${y}`;
}

export { MONTHS, LONG_MONTHS, DAY_MS };
