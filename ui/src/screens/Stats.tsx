// "/stats": the outcome of the run that just ended, read from the run contexts.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { MAC_MESSAGES, useBackup } from "../context/BackupContext";
import { useOrchestrator, useSourceRuns } from "../context/RunContexts";
import { useMounted } from "../hooks/useEvent";
import { trackEvent } from "../lib/analytics";
import { commands } from "../lib/commands";
import { usNumber } from "../lib/format";
import { ROUTES } from "../lib/routes";
import { cardLine, outcomeOf, outcomeText, OUTCOME_TEXTS, statsCards, statsNotices } from "../lib/stats";
import { SOURCE_LABELS } from "../lib/syncTypes";
import { uiLog } from "../lib/uiLog";

export function Stats() {
  const navigate = useNavigate();
  const mounted = useMounted();
  const orch = useOrchestrator();
  const runs = useSourceRuns();
  const backup = useBackup();
  const [synced, setSynced] = useState<number | null>(null);
  const photoPhase = runs.gallery.phase;

  useEffect(() => {
    commands
      .getGalleryStats()
      .then((s) => mounted.current && setSynced(typeof s?.syncedCount === "number" ? s.syncedCount : null))
      .catch((e) => uiLog.warn("get_gallery_stats failed", { target: "frontend::stats", page: "stats", error: e }));
  }, [photoPhase, mounted]);

  const ctx = {
    imessage: { phase: runs.imessage.phase, summary: runs.imessage.summary },
    whatsapp: { phase: runs.whatsapp.phase, summary: runs.whatsapp.summary },
    gallery: { phase: runs.gallery.phase, summary: runs.gallery.summary },
  };
  const cards = statsCards(orch.summary, ctx, synced);
  const outcome = outcomeOf(cards);
  const items = cards.reduce((a, c) => a + c.items, 0);
  const texts = OUTCOME_TEXTS[outcome];
  const notices = statsNotices(orch.summary, backup.complete?.backupPath === MAC_MESSAGES);

  return (
    <div className="page">
      <header className="page-header">
        <div>
          <h1 className="heading">{texts.header}</h1>
        </div>
        <span className={`chip ${outcome === "done" ? "" : "chip-gold"}`}>{texts.chip}</span>
      </header>
      <div className="card" data-tour="stats-summary" data-testid="stats-summary">
        <h2 className="display">{texts.heading}</h2>
        <p className="muted">{outcomeText(outcome, items)}</p>
      </div>
      <div className="tiles">
        {cards.map((c) => {
          const line = cardLine(c);
          return (
            <div key={c.source} className="card stat-card" data-testid={`stats-card-${c.source}`}>
              <div className="row between">
                <strong>{SOURCE_LABELS[c.source]}</strong>
                <span className="chip">{line.chip}</span>
              </div>
              <p className="caption">{line.line}</p>
              {c.source === "gallery" ? (
                <div className="figure">
                  <span className="figure-value">{c.ran ? usNumber(c.photos) : "—"}</span>
                  <span className="caption">Photos synced</span>
                </div>
              ) : (
                <div className="figures">
                  {(
                    [
                      ["Messages", c.messages],
                      ["Chats", c.chats],
                      ["Media files", c.media],
                    ] as const
                  ).map(([label, v]) => (
                    <div key={label} className="figure">
                      <span className="figure-value">{c.ran ? usNumber(v) : "—"}</span>
                      <span className="caption">{label}</span>
                    </div>
                  ))}
                </div>
              )}
            </div>
          );
        })}
      </div>
      {notices.length > 0 && (
        <div className="notices">
          <div className="notice notice-hint">
            <strong>{notices[0].title}</strong>
            <div>{notices[0].body}</div>
          </div>
          {notices.length > 1 && (
            <details>
              <summary>{`Things to know (${notices.length - 1})`}</summary>
              {notices.slice(1).map((n) => (
                <div key={n.title} className="notice notice-hint">
                  <strong>{n.title}</strong>
                  <div>{n.body}</div>
                </div>
              ))}
            </details>
          )}
        </div>
      )}
      <button
        type="button"
        className="btn btn-primary"
        data-tour="stats-view-chats"
        onClick={() => {
          trackEvent("sync_again_clicked");
          navigate(ROUTES.selective);
        }}
      >
        View Chats
      </button>
    </div>
  );
}
