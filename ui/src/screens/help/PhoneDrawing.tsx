// Drawings of the iPhone's settings screens for the help pages: a phone, one screen of
// rows, and a note pointing at the row to tap. Drawn here, not captured from a phone.

export interface DrawnRow {
  label: string;
  /** A value on the right ("On", "Off", a name), a switch, a check mark, or a chevron. */
  value?: string;
  toggle?: boolean;
  check?: boolean;
  /** The row the note points at. */
  focus?: boolean;
}

export interface Drawing {
  title: string;
  back?: string;
  rows: DrawnRow[];
  note: string;
  footer?: string;
}

const W = 240;
const H = 440;

export function PhoneDrawing({ d, step }: { d: Drawing; step: number }) {
  const rowH = 38;
  const top = 106;
  const focusIndex = d.rows.findIndex((r) => r.focus);
  const focusY = top + focusIndex * rowH + rowH / 2;
  return (
    <figure className="help-drawing">
      <svg viewBox={`0 0 ${W + 200} ${H}`} role="img" aria-label={`Step ${step}: ${d.note}`}>
        <rect x="6" y="6" width={W} height={H - 12} rx="34" className="phone-body" />
        <rect x="16" y="16" width={W - 20} height={H - 32} rx="26" className="phone-screen" />
        <rect x={W / 2 - 34} y="24" width="76" height="18" rx="9" className="phone-island" />
        {d.back && (
          <text x="30" y="62" className="phone-back">
            {`‹ ${d.back}`}
          </text>
        )}
        <text x="30" y={d.back ? 90 : 84} className={d.back ? "phone-title-small" : "phone-title"}>
          {d.title}
        </text>
        <rect x="26" y={top - 6} width={W - 40} height={d.rows.length * rowH + 8} rx="12" className="phone-group" />
        {d.rows.map((r, i) => {
          const y = top + i * rowH;
          return (
            <g key={r.label}>
              {r.focus && <rect x="30" y={y - 2} width={W - 48} height={rowH - 4} rx="9" className="phone-focus" />}
              <text x="40" y={y + 22} className="phone-row">
                {r.label}
              </text>
              {r.toggle !== undefined ? (
                <g transform={`translate(${W - 70} ${y + 8})`}>
                  <rect width="34" height="20" rx="10" className={r.toggle ? "switch-on" : "switch-off"} />
                  <circle cx={r.toggle ? 24 : 10} cy="10" r="8" className="switch-knob" />
                </g>
              ) : r.check ? (
                <text x={W - 44} y={y + 22} className="phone-check">
                  ✓
                </text>
              ) : (
                <text x={W - 34} y={y + 22} textAnchor="end" className="phone-value">
                  {r.value ? `${r.value} ›` : "›"}
                </text>
              )}
              {i < d.rows.length - 1 && <line x1="40" x2={W - 26} y1={y + rowH - 2} y2={y + rowH - 2} className="phone-rule" />}
            </g>
          );
        })}
        {d.footer && (
          <text x="34" y={top + d.rows.length * rowH + 26} className="phone-footer">
            {d.footer}
          </text>
        )}
        {focusIndex >= 0 && (
          <g>
            <path d={`M ${W + 18} ${focusY} L ${W - 8} ${focusY}`} className="note-arrow" markerEnd="url(#note-head)" />
            <circle cx={W + 34} cy={focusY} r="14" className="note-step" />
            <text x={W + 34} y={focusY + 5} textAnchor="middle" className="note-step-text">
              {step}
            </text>
          </g>
        )}
        <defs>
          <marker id="note-head" viewBox="0 0 10 10" refX="8" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse">
            <path d="M 0 0 L 10 5 L 0 10 z" className="note-head" />
          </marker>
        </defs>
      </svg>
      <figcaption>{`${step}. ${d.note}`}</figcaption>
    </figure>
  );
}
