// One run of the history in detail: what it sent, per source, and what did not finish.
import { friendlySyncError } from "../../lib/friendlyErrors";
import { largestRemainder, type ShownRun } from "../../lib/history";
import { plural, usNumber } from "../../lib/format";
import { notSentSentences } from "../../lib/notSent";
import { isCancelledText, SOURCE_LABELS, type SourceKey } from "../../lib/syncTypes";

export const SOURCE_CLASS: Record<SourceKey, string> = { imessage: "src-im", whatsapp: "src-wa", gallery: "src-ga" };

export function SourceChips({ sources }: { sources: SourceKey[] }) {
  return (
    <span className="source-chips">
      {sources.map((s) => (
        <span key={s} className={`chip ${SOURCE_CLASS[s]}`}>
          {SOURCE_LABELS[s]}
        </span>
      ))}
    </span>
  );
}

export function statusChip(r: ShownRun): string {
  if (r.status === "ok") return "✓ Completed";
  if (r.deferred > 0) return `! ${r.deferred} media waiting to retry`;
  return "! Needs attention";
}

export function RunDetails({ run }: { run: ShownRun }) {
  const messages = run.breakdown.reduce((a, b) => a + b.messages, 0);
  const media = run.breakdown.reduce((a, b) => a + b.media, 0);
  const shares = largestRemainder(run.breakdown.map((b) => b.messages + b.media));
  const meta = [run.when, run.mode, run.duration, run.range].filter((x): x is string => !!x).join(" · ");
  return (
    <div className="run-details" data-testid="run-details">
      <span className={`chip ${run.status === "ok" ? "" : "chip-gold"}`}>{statusChip(run)}</span>
      <p className="caption">{meta}</p>
      <SourceChips sources={run.sources} />
      <div className="card inner">
        <p className="eyebrow">New this run</p>
        <p className="display small-display">
          {`+${usNumber(messages)} ${plural(messages, "message", "messages")}`} <span className="muted">{`+${usNumber(media)} media`}</span>
        </p>
        <p className="caption">sent to your archive</p>
      </div>
      <div className="figures">
        <Figure label="Found this run" value={run.total} />
        <Figure label="Duplicate photos" value={run.skipped} />
        <Figure label="Deferred to retry" value={run.deferred} />
      </div>
      {run.breakdown.length > 1 && (
        <div>
          <p className="eyebrow">How this run was braided</p>
          <div className="split-bar">
            {run.breakdown.map((b, i) => (
              <span
                key={b.source}
                className={`split ${SOURCE_CLASS[b.source]}`}
                style={{ flexGrow: Math.max(shares[i], 1) }}
                title={`${b.label} · +${usNumber(b.messages)} ${plural(b.messages, "message", "messages")} · +${usNumber(b.media)} media · ${shares[i]}% of this run`}
              />
            ))}
          </div>
          <div className="legend-row">
            {run.breakdown.map((b) => (
              <span key={b.source} className="caption">
                <span className={`dot ${SOURCE_CLASS[b.source]}`} /> {b.label}
              </span>
            ))}
          </div>
        </div>
      )}
      <p className="eyebrow">Per source</p>
      <div className="tiles">
        {run.breakdown.map((b, i) => (
          <div key={b.source} className="tile" data-testid={`run-tile-${b.source}`}>
            <strong>{b.label}</strong>
            <span className="caption">{`${shares[i]}% of this run`}</span>
            {b.source !== "gallery" && <span>{`+${usNumber(b.messages)} ${plural(b.messages, "message", "messages")}`}</span>}
            <span>{`+${usNumber(b.media)} media`}</span>
          </div>
        ))}
      </div>
      {run.breakdown.some((b) => b.error) && (
        <ul className="plain-list run-errors">
          {run.breakdown
            .filter((b) => b.error)
            .map((b) => (
              <li key={b.source}>
                {`${b.label}: ${isCancelledText(b.error) ? "Cancelled — nothing more was uploaded." : friendlySyncError(b.error, b.source === "gallery" ? "photos" : "messages")}`}
              </li>
            ))}
        </ul>
      )}
      <p className="eyebrow">In plain words</p>
      <p>
        {`This run sent ${usNumber(messages)} ${plural(messages, "message", "messages")} and ${usNumber(media)} ${plural(media, "media file", "media files")} to your archive.`}
        {run.skipped > 0 &&
          ` ${usNumber(run.skipped)} ${plural(run.skipped, "photo was the same picture", "photos were the same picture")} as another photo of this run.`}
        {run.deferred > 0 &&
          ` ${usNumber(run.deferred)} ${plural(run.deferred, "media file", "media files")} couldn't come through this time — ${plural(run.deferred, "it", "they")}'ll retry automatically on your next sync.`}
        {notSentSentences(run.notSent).map((t) => ` ${t}`)}
      </p>
    </div>
  );
}

export function Figure({ label, value }: { label: string; value: number | string }) {
  return (
    <div className="figure">
      <span className="figure-value">{typeof value === "number" ? usNumber(value) : value}</span>
      <span className="caption">{label}</span>
    </div>
  );
}
