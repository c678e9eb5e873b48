// The drawing of the sync screen: one thread per requested source, braided into a ring
// that shows the overall percentage.
import type { SourceKey } from "../../lib/syncTypes";

const TAGS: Record<SourceKey, string> = { imessage: "iM", whatsapp: "WA", gallery: "GA" };
const COLOURS: Record<SourceKey, string> = { imessage: "var(--gold)", whatsapp: "var(--sage)", gallery: "var(--mauve)" };

export function BraidRing({ sources, percent, caption }: { sources: SourceKey[]; percent: number; caption: string }) {
  const r = 54;
  const c = 2 * Math.PI * r;
  const rows = sources.length;
  return (
    <div className="braid" role="progressbar" aria-label="Sync progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} data-testid="sync-overall">
      <svg viewBox="0 0 360 160" width="100%" height="160" aria-hidden="true">
        {sources.map((s, i) => {
          const y = 80 + (i - (rows - 1) / 2) * 34;
          return (
            <g key={s}>
              <text x="8" y={y + 4} className="braid-tag">
                {TAGS[s]}
              </text>
              <path d={`M 34 ${y} C 110 ${y}, 140 80, 206 80`} fill="none" stroke={COLOURS[s]} strokeWidth="3" strokeLinecap="round" className="braid-thread" />
            </g>
          );
        })}
        <g transform="translate(266 80)">
          <circle r={r} fill="none" stroke="var(--line-strong)" strokeWidth="8" />
          <circle
            r={r}
            fill="none"
            stroke="var(--gold)"
            strokeWidth="8"
            strokeLinecap="round"
            strokeDasharray={`${(percent / 100) * c} ${c}`}
            transform="rotate(-90)"
          />
          <text textAnchor="middle" y="6" className="braid-value">
            {percent}%
          </text>
          <text textAnchor="middle" y="26" className="braid-caption">
            {caption}
          </text>
        </g>
      </svg>
    </div>
  );
}
