// One source's card on the sync screen: its percentage, current phase and a bar per phase.
import type { SourceValue } from "../../context/RunContexts";
import { END_SUBTITLES, END_TEXTS, phaseBars, phasesOf } from "../../lib/progress";
import { SOURCE_LABELS, type SourceKey } from "../../lib/syncTypes";

export function SourceCard({ source, run, percent, backfill, complete }: { source: SourceKey; run: SourceValue; percent: number; backfill: boolean; complete: boolean }) {
  const phases = phasesOf(source, backfill);
  const i = phases.findIndex((p) => p.key === run.phase);
  const failed = !complete && run.phase === "failed";
  let label: string;
  let sub: string;
  if (complete) {
    label = END_TEXTS[source].complete;
    sub = END_SUBTITLES.complete;
  } else if (failed) {
    label = END_TEXTS[source].failed;
    sub = END_SUBTITLES.failed;
  } else {
    const at = i === -1 ? (run.phase === null ? phases[0] : null) : phases[i];
    label = (at ?? phases[0]).label;
    const position = i === -1 ? (run.phase === null ? 1 : phases.length) : i + 1;
    sub = `Step ${position} of ${phases.length} · ${(at ?? phases[phases.length - 1]).subtitle}`;
  }
  const bars = phaseBars(run, phases, complete);
  return (
    <div className="card source-card" data-testid={`sync-source-${source}`}>
      <div className="row between">
        <span className="eyebrow">{SOURCE_LABELS[source].toUpperCase()}</span>
        <span className="mono" data-testid={`sync-percent-${source}`}>
          {percent}%
        </span>
      </div>
      <div className="source-phase">{label}</div>
      <div className="caption">{sub}</div>
      <ul className="phase-bars">
        {phases.map((p, k) => (
          <li key={p.key} title={p.label}>
            <span className="bar thin">
              <span className="bar-fill" style={{ width: bars[k] === "—" ? "0%" : bars[k] }} />
            </span>
            <span className="caption">{bars[k]}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
