// The date range of the chooser: four presets and, for "Custom", two calendars.
import { useEffect, useRef, useState } from "react";
import { dayOfYmd, dayOfYmdText, LONG_MONTHS, monthDayYear, today as todayDay, ymdOf } from "../../lib/dates";
import { PRESETS, type DateRange } from "../../lib/dateRange";
import type { DaySpan } from "../../lib/coverage";

const DAY_MS = 86_400_000;
const WEEKDAYS = ["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"];

function ymd(day: number): [number, number, number] {
  const u = new Date(day * DAY_MS);
  return [u.getUTCFullYear(), u.getUTCMonth(), u.getUTCDate()];
}

interface CalendarProps {
  value: number | null;
  min: number;
  max: number;
  synced: DaySpan[];
  onPick: (day: number) => void;
  onClose: () => void;
}

function Calendar({ value, min, max, synced, onPick, onClose }: CalendarProps) {
  const start = value ?? max;
  const [y0, m0] = ymd(start);
  const [year, setYear] = useState(y0);
  const [month, setMonth] = useState(m0);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onDown);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onDown);
    };
  }, [onClose]);
  const first = dayOfYmd(year, month + 1, 1);
  const days = dayOfYmd(month === 11 ? year + 1 : year, month === 11 ? 1 : month + 2, 1) - first;
  // 1970-01-01 was a Thursday; Monday starts the week.
  const lead = (((first + 3) % 7) + 7) % 7;
  const cells: Array<number | null> = [...Array(lead).fill(null), ...Array.from({ length: days }, (_, i) => first + i)];
  const isSynced = (d: number) => synced.some((s) => (s.first === null || d >= s.first) && d <= s.last);
  const [maxYear] = ymd(max);
  const years = Array.from({ length: maxYear - 2001 + 1 }, (_, i) => maxYear - i);
  return (
    <div className="calendar" ref={box} role="dialog" aria-label="Choose a date">
      <div className="row between gap">
        <select aria-label="Month" value={month} onChange={(e) => setMonth(Number(e.target.value))}>
          {LONG_MONTHS.map((m, i) => (
            <option key={m} value={i}>
              {m}
            </option>
          ))}
        </select>
        <select aria-label="Year" value={year} onChange={(e) => setYear(Number(e.target.value))}>
          {years.map((y) => (
            <option key={y} value={y}>
              {y}
            </option>
          ))}
        </select>
      </div>
      <div className="cal-grid">
        {WEEKDAYS.map((w) => (
          <span key={w} className="caption">
            {w}
          </span>
        ))}
        {cells.map((d, i) =>
          d === null ? (
            <span key={`x${i}`} />
          ) : (
            <button
              key={d}
              type="button"
              className={`cal-day ${d === value ? "cal-picked" : ""} ${isSynced(d) ? "cal-synced" : ""}`}
              disabled={d < min || d > max}
              title={isSynced(d) ? "Already synced" : undefined}
              onClick={() => onPick(d)}
            >
              {ymd(d)[2]}
            </button>
          ),
        )}
      </div>
    </div>
  );
}

export function DateRangeCard({ range, onChange, synced }: { range: DateRange; onChange: (r: DateRange) => void; synced: DaySpan[] }) {
  const [open, setOpen] = useState<"from" | "to" | null>(null);
  const hint = PRESETS.find((p) => p.key === range.preset)?.hint ?? "";
  const from = dayOfYmdText(range.from);
  const to = dayOfYmdText(range.to);
  const now = todayDay();
  const first2001 = dayOfYmd(2001, 1, 1);
  return (
    <div className="card" data-tour="selective-date-range">
      <h2 className="heading small-heading">Date range</h2>
      <p className="muted">Choose how much of your history to include.</p>
      <div className="row gap wrap" role="group" aria-label="Date range">
        {PRESETS.map((p) => (
          <button key={p.key} type="button" className={`btn btn-small ${range.preset === p.key ? "btn-chosen" : ""}`} aria-pressed={range.preset === p.key} onClick={() => onChange({ ...range, preset: p.key })}>
            {p.label}
          </button>
        ))}
      </div>
      <p className="caption">{hint}</p>
      {range.preset === "custom" && (
        <div className="row gap wrap custom-range">
          <span>From</span>
          <span className="popover-anchor">
            <button type="button" className="btn btn-small" aria-label="From date" onClick={() => setOpen(open === "from" ? null : "from")}>
              {from === null ? "The beginning" : monthDayYear(from)}
            </button>
            {open === "from" && (
              <Calendar
                value={from}
                min={first2001}
                max={to ?? now}
                synced={synced}
                onClose={() => setOpen(null)}
                onPick={(d) => {
                  onChange({ ...range, from: ymdOf(d) });
                  setOpen(null);
                }}
              />
            )}
          </span>
          <span>to</span>
          <span className="popover-anchor">
            <button type="button" className="btn btn-small" aria-label="To date" onClick={() => setOpen(open === "to" ? null : "to")}>
              {to === null ? "today" : monthDayYear(to)}
            </button>
            {open === "to" && (
              <Calendar
                value={to}
                min={from ?? first2001}
                max={now}
                synced={synced}
                onClose={() => setOpen(null)}
                onPick={(d) => {
                  onChange({ ...range, to: ymdOf(d) });
                  setOpen(null);
                }}
              />
            )}
          </span>
        </div>
      )}
    </div>
  );
}
