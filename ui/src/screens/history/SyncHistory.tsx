// "/sync-history": every run of the account, the newest in front, with their details.
// It also decides the home route: it records whether the account has runs, and sends an
// account without any on to the phone screens when it was reached as the home route.
import { useEffect, useMemo, useState } from "react";
import { useLocation, useNavigate, useNavigationType } from "react-router";
import { inShell } from "../../bridge";
import { Loader, Modal } from "../../components/bits";
import { useBackup } from "../../context/BackupContext";
import { useMounted } from "../../hooks/useEvent";
import { trackEvent } from "../../lib/analytics";
import { commands, type ExistingBackupRef } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import { plural, usNumber } from "../../lib/format";
import { barHeights, clock, dayLabel, showRun, type RunRecord, type ShownRun } from "../../lib/history";
import { notSentTotal } from "../../lib/notSent";
import { parseInstant } from "../../lib/dates";
import { ROUTES } from "../../lib/routes";
import { KEYS, setRaw } from "../../lib/storage";
import { SOURCE_LABELS, type SourceKey } from "../../lib/syncTypes";
import { showToast } from "../../lib/toasts";
import { uiLog } from "../../lib/uiLog";
import { Figure, RunDetails, SOURCE_CLASS, SourceChips } from "./RunDetails";

const T = { target: "frontend::ui", page: "sync_history" };
type Filter = "all" | SourceKey;

function backupWhen(b: ExistingBackupRef, now: Date): string {
  const d = parseInstant(b.takenAt);
  const when = d ? `${dayLabel(d, now)}, ${clock(d)}` : "an earlier backup";
  return b.deviceName ? `${when} · ${b.deviceName}` : when;
}

export function SyncHistory() {
  const location = useLocation();
  const navType = useNavigationType();
  const navigate = useNavigate();
  const mounted = useMounted();
  const backup = useBackup();
  const [runs, setRuns] = useState<RunRecord[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [onDisk, setOnDisk] = useState<ExistingBackupRef | null>(null);
  const [details, setDetails] = useState<ShownRun | null>(null);
  const [dialog, setDialog] = useState<ShownRun | null>(null);
  const [filter, setFilter] = useState<Filter>("all");
  const [hover, setHover] = useState<ShownRun | null>(null);
  const state = (location.state ?? {}) as { homeEntry?: boolean };
  // The router's very first entry is a POP with the default key.
  const homeEntry = state.homeEntry === true || (navType === "POP" && location.key === "default");
  const now = useMemo(() => new Date(), []);

  useEffect(() => {
    commands
      .listSyncRuns(50)
      .then((list) => {
        if (!mounted.current) return;
        const rows = Array.isArray(list) ? list.filter((r): r is RunRecord => !!r && typeof r === "object") : [];
        setRaw("local", KEYS.hasSyncData, rows.length > 0 ? "1" : "0");
        if (homeEntry && rows.length === 0) {
          navigate(ROUTES.discovery, { replace: true });
          return;
        }
        setRuns(rows);
      })
      .catch((e) => mounted.current && setFailure(errorText(e, "Unknown error")));
    if (inShell())
      commands
        .listExistingBackups()
        .then((list) => mounted.current && setOnDisk(Array.isArray(list) && list.length > 0 ? list[0] : null))
        .catch(() => undefined);
    // Once per visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const shown = useMemo(() => (runs ?? []).map((r, i) => showRun(r, now, i)).sort((a, b) => b.finishedAt - a.finishedAt), [runs, now]);

  const reviewThreads = async () => {
    if (!onDisk) return;
    trackEvent("use_existing_backup_clicked", { source: "sync_history" });
    try {
      await commands.validateExistingBackup(onDisk.backupPath);
    } catch (e) {
      uiLog.warn("validate_existing_backup rejected sync-history pick", { ...T, backupPath: onDisk.backupPath, detail: e });
      showToast("That backup isn't on this computer anymore. It may have been moved or deleted outside Quillmark.", { tone: "error", duration: 7000 });
      if (mounted.current) setOnDisk(null);
      return;
    }
    backup.useExistingBackup(onDisk.backupPath);
    navigate(ROUTES.selective);
  };
  const findNew = () => {
    trackEvent("find_new_threads_clicked", { source: "sync_history" });
    navigate(ROUTES.discovery, { state: { freshBackup: true } });
  };
  const reviewButton = onDisk && (
    <button type="button" className="btn" title={`Opens the copy from ${backupWhen(onDisk, now)}`} onClick={() => void reviewThreads()}>
      Review Available Threads
    </button>
  );

  const header = (
    <header className="page-header">
      <h1 className="heading">Sync history</h1>
    </header>
  );

  if (failure !== null)
    return (
      <div className="page">
        {header}
        <p className="field-error" role="alert">{`Couldn’t load sync history: ${failure}`}</p>
      </div>
    );
  if (runs === null)
    return (
      <div className="page">
        {header}
        <div className="card centred-card">
          <Loader label="LOADING SYNC HISTORY…" />
        </div>
      </div>
    );
  if (shown.length === 0)
    return (
      <div className="page">
        {header}
        <div className="card centred-card" data-testid="history-empty">
          <h2 className="display">Nothing braided yet.</h2>
          <p className="muted">Your first sync will appear here — every run, every thread. Connect your iPhone to begin.</p>
          <div className="row gap wrap centre">
            <button type="button" className="btn btn-primary" onClick={() => navigate(ROUTES.discovery)}>
              Start your first sync →
            </button>
            {onDisk && (
              <div className="column">
                {reviewButton}
                <span className="caption">{`Backup from ${backupWhen(onDisk, now)}`}</span>
              </div>
            )}
          </div>
        </div>
      </div>
    );

  if (details)
    return (
      <div className="page">
        <header className="page-header">
          <div className="row gap">
            <button type="button" className="icon-btn" aria-label="Back to history" onClick={() => setDetails(null)}>
              ‹
            </button>
            <h1 className="heading">This sync</h1>
          </div>
        </header>
        <RunDetails run={details} />
        <div className="row gap">
          <button type="button" className="btn btn-primary" onClick={() => navigate(ROUTES.discovery)}>
            Sync again →
          </button>
          <button type="button" className="btn" onClick={() => setDetails(null)}>
            Back to history
          </button>
        </div>
      </div>
    );

  const last = shown[0];
  const lastNotSent = notSentTotal(last.notSent);
  const totalSent = shown.reduce((a, r) => a + r.newItems, 0);
  const chart = shown.slice(0, 12).reverse();
  const heights = barHeights(chart.map((r) => r.newItems));
  const counts: Record<Filter, number> = {
    all: shown.length,
    imessage: shown.filter((r) => r.sources.includes("imessage")).length,
    whatsapp: shown.filter((r) => r.sources.includes("whatsapp")).length,
    gallery: shown.filter((r) => r.sources.includes("gallery")).length,
  };
  const filtered = filter === "all" ? shown : shown.filter((r) => r.sources.includes(filter));
  const lastMsgs = last.breakdown.reduce((a, b) => a + b.messages, 0);
  const lastMedia = last.breakdown.reduce((a, b) => a + b.media, 0);
  const sent = [
    lastMsgs > 0 ? `${usNumber(lastMsgs)} ${plural(lastMsgs, "message", "messages")}` : null,
    lastMedia > 0 ? `${usNumber(lastMedia)} ${plural(lastMedia, "photo or file", "photos and files")}` : null,
  ].filter(Boolean);

  return (
    <div className="page">
      {header}
      <div className="card banner">
        <div>
          <h2 className="heading small-heading">Ready to braid more?</h2>
          <p className="muted">{onDisk ? `Connect your iPhone for new threads, or reopen the copy from ${backupWhen(onDisk, now)}.` : "Connect your iPhone to check for new threads."}</p>
        </div>
        <div className="row gap">
          <button type="button" className="btn btn-primary" onClick={findNew}>
            Find New Threads
          </button>
          {reviewButton}
        </div>
      </div>
      <h2 className="display">Every thread, accounted for.</h2>
      <p className="muted">{`${shown.length} ${plural(shown.length, "run", "runs")} braided so far.`}</p>
      <div className="figures">
        <Figure label="Items sent" value={totalSent} />
        <Figure label="In the last sync" value={last.total} />
      </div>
      <div className="card" data-testid="last-sync">
        <p className="eyebrow">Last sync</p>
        <p className="heading">{last.when}</p>
        <p>
          {`Sent ${sent.length > 0 ? sent.join(" and ") : "nothing new"} to your archive${last.duration ? ` in ${last.duration}` : ""}.`}
          {last.deferred > 0 && ` ${usNumber(last.deferred)} media deferred to the next run.`}
          {lastNotSent > 0 &&
            ` ${usNumber(lastNotSent)} ${plural(lastNotSent, "item wasn't", "items weren't")} sent — the next sync tries ${plural(lastNotSent, "it", "them")} again.`}
        </p>
        <div className="row gap wrap">
          <SourceChips sources={last.sources} />
          <span className={`chip ${last.status === "ok" ? "" : "chip-gold"}`}>{last.status === "ok" ? "Complete" : "Needs attention"}</span>
          <button type="button" className="link-btn" onClick={() => setDetails(last)}>
            View details
          </button>
        </div>
      </div>
      <div className="card">
        <p className="eyebrow">The braid so far</p>
        <div className="chart" role="list">
          {chart.map((r, i) => (
            <button
              key={r.id}
              type="button"
              role="listitem"
              className="chart-thread"
              aria-label={`${r.when} · +${r.newItems} new`}
              onMouseEnter={() => setHover(r)}
              onMouseLeave={() => setHover(null)}
              onClick={() => setDialog(r)}
            >
              <span className="chart-stack" style={{ height: heights[i] }}>
                {r.breakdown.map((b) => (
                  <span key={b.source} className={SOURCE_CLASS[b.source]} style={{ flexGrow: Math.max(1, b.messages + b.media) }} />
                ))}
              </span>
              <span className="caption">{r.dayLabel}</span>
            </button>
          ))}
        </div>
        <p className="caption">
          {hover
            ? `${hover.when} · +${usNumber(hover.newItems)} new · ${hover.sources.map((s) => SOURCE_LABELS[s]).join(", ")}`
            : `Each thread is one run — taller threads brought home more. Click one to open it.${shown.length > 12 ? " Showing the last 12 runs." : ""}`}
        </p>
      </div>
      <div className="row gap wrap" role="group" aria-label="Filter runs">
        {(["all", "imessage", "whatsapp", "gallery"] as Filter[]).map((f) => (
          <button key={f} type="button" className={`btn btn-small ${filter === f ? "btn-chosen" : ""}`} aria-pressed={filter === f} onClick={() => setFilter(f)}>
            {`${f === "all" ? "All" : SOURCE_LABELS[f]} ${counts[f]}`}
          </button>
        ))}
      </div>
      {filtered.length === 0 ? (
        <div className="card">
          <p className="heading">{`Nothing from ${SOURCE_LABELS[filter as SourceKey]} has been braided yet.`}</p>
          <p className="muted">{`You can pick it on your next sync, or open the backup already on this computer and choose ${SOURCE_LABELS[filter as SourceKey]} threads now.`}</p>
        </div>
      ) : (
        <ol className="timeline" data-testid="timeline">
          {filtered.map((r) => (
            <li key={r.id}>
              <button type="button" className="timeline-row" onClick={() => setDialog(r)}>
                <span className={`dot ${r.status === "ok" ? "dot-ok" : "dot-warn"}`} aria-label={r.status === "ok" ? "Complete" : "Needs attention"} />
                <span>{r.when}</span>
                <SourceChips sources={r.sources} />
                <span className="mono">{`+${usNumber(r.newItems)}`}</span>
                <span className="caption">
                  {[r.mode !== "manual" ? r.mode : null, r.duration ? `synced in ${r.duration}` : null, r.range, r.deferred > 0 ? `${r.deferred} media deferred` : null, notSentTotal(r.notSent) > 0 ? `${notSentTotal(r.notSent)} not sent` : null]
                    .filter(Boolean)
                    .join(" · ")}
                </span>
              </button>
            </li>
          ))}
        </ol>
      )}
      <p className="caption">Your archive keeps one copy of each message — anything sent again is never stored twice.</p>
      {dialog && (
        <Modal label="Run details" onClose={() => setDialog(null)} className="modal-wide">
          <button type="button" className="link-btn" onClick={() => setDialog(null)}>
            ‹ Back to run list
          </button>
          <RunDetails run={dialog} />
        </Modal>
      )}
    </div>
  );
}
