// "/sync": starts the run a request asks for, follows it per source, lets the user stop
// it, and ends in the statistics, a failure view or the network-loss view.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { Modal } from "../../components/bits";
import { MAC_MESSAGES, useBackup } from "../../context/BackupContext";
import { isActivePhase, useOrchestrator, useSourceRuns } from "../../context/RunContexts";
import { useEvent, useMounted } from "../../hooks/useEvent";
import { useThroughput } from "../../hooks/useThroughput";
import { trackEvent } from "../../lib/analytics";
import { commands } from "../../lib/commands";
import { friendlySyncError, needsNewBackup } from "../../lib/friendlyErrors";
import { overallPercent, ratchet, sourcePercent, phasesOf } from "../../lib/progress";
import { plural } from "../../lib/format";
import { homeRoute, ROUTES } from "../../lib/routes";
import { parseRequest, selectionFor, sourcesOf } from "../../lib/runRequest";
import { SOURCE_LABELS, n, type SourceKey, type SyncSelection } from "../../lib/syncTypes";
import { deriveRun, failedMessagingSources, type RunView } from "../../lib/syncView";
import { speedText } from "../../lib/throughput";
import { dismissToast, showToast } from "../../lib/toasts";
import { uiLog } from "../../lib/uiLog";
import type { MessagingSummary } from "../../lib/sourceProgress";
import { BraidRing } from "./BraidRing";
import { SourceCard } from "./SourceCard";

const T = { target: "frontend::sync", page: "syncing" };
const COUNTDOWN_S = 11;
const PROBE_MS = 8000;

// Kicks already run in this start of the interface: a reload of the route never reruns one.
const handledKicks = new Set<number>();
// When the last automatic replay ran, so a replay that fails at once waits for the next probe.
let lastAutoReplay = 0;
export function __resetSyncingForTests(): void {
  handledKicks.clear();
  lastAutoReplay = 0;
}

const CALM = [
  "Threading conversations into your archive…",
  "Your memories are settling in, one thread at a time.",
  "Each message finds its place in the braid.",
  "Quiet work happens here — we're stitching your history together.",
  "Patterns emerge as the archive comes together.",
  "Every chat finds its way home.",
  "Carrying your words into safer hands.",
  "The loom turns. Your archive grows.",
  "Folding years of conversation into one tidy place.",
  "Your past is in good hands.",
  "Sealing each thread as it arrives.",
  "Letting nothing slip through.",
  "Saving the things worth keeping.",
  "Building something that will still be here later.",
  "Quietly braiding your story into the archive.",
];
const REASSURING = [
  "Still going — uploads are slower than usual.",
  "Photos and videos take the longest to upload.",
  "Everything uploaded so far is safe.",
  "Slow uploads make this take longer, not lose anything.",
  "You can leave this running and check back later.",
  "Anything that fails to send is retried automatically.",
  "Large attachments are moving through now.",
  "Still working — nothing has stalled.",
  "Big archives take a while on a busy network.",
  "You can keep using the rest of the app while this runs.",
  "Every message still gets there, just more slowly today.",
  "Progress is steady, even when the numbers move slowly.",
];

/** A line drawn at random, never the same twice in a row, changed every 18 s. */
function useRotatingLine(lines: string[], paused: boolean): string {
  const [i, setI] = useState(() => Math.floor(Math.random() * lines.length));
  useEffect(() => {
    if (paused) return;
    const t = setInterval(() => setI((x) => (x + 1 + Math.floor(Math.random() * (lines.length - 1))) % lines.length), 18_000);
    return () => clearInterval(t);
  }, [lines, paused]);
  return lines[i % lines.length];
}

interface Retry {
  attempt: number;
  max: number;
  until: number;
}

/** The top-centred warning while a run goes on: retries first, then slow uploads. */
function useStickyWarning(slow: boolean, active: boolean) {
  const [retry, setRetry] = useState<Retry | null>(null);
  const dismissed = useRef(new Set<string>());
  const shown = useRef<{ id: string; text: string } | null>(null);
  useEvent<Record<string, unknown>>(
    "sync-retry",
    (p) => setRetry({ attempt: n(p?.attempt), max: n(p?.maxAttempts), until: Date.now() + Math.max(8000, n(p?.holdMs)) }),
    { message: "sync-retry listener attach failed", fields: T },
  );
  useEffect(() => {
    if (!retry) return;
    const t = setTimeout(() => setRetry(null), Math.max(0, retry.until - Date.now()));
    return () => clearTimeout(t);
  }, [retry]);

  let kind: "retry" | "slow" | null = null;
  let text = "";
  if (active && retry) {
    kind = "retry";
    text = retry.max === 0 ? "Having trouble reaching Quillmark — retrying…" : `Having trouble reaching Quillmark — retrying (attempt ${retry.attempt}/${retry.max})…`;
  } else if (active && slow) {
    kind = "slow";
    text = "Uploads are slow right now — this may take a while.";
  }
  useEffect(() => {
    if (shown.current?.text === text) return;
    if (shown.current) dismissToast(shown.current.id);
    shown.current = null;
    if (kind === null || dismissed.current.has(kind)) return;
    const k = kind;
    shown.current = { text, id: showToast(text, { tone: "warn", duration: 0, position: "top-center", onDismiss: () => dismissed.current.add(k) }) };
  }, [kind, text]);
  useEffect(
    () => () => {
      if (shown.current) dismissToast(shown.current.id);
    },
    [],
  );
}

export function Syncing() {
  const location = useLocation();
  const navigate = useNavigate();
  const mounted = useMounted();
  const backup = useBackup();
  const orch = useOrchestrator();
  const runs = useSourceRuns();
  const speed = useThroughput();
  const backupPath = backup.complete?.backupPath ?? "";
  const isMac = backupPath === MAC_MESSAGES;
  const request = useMemo(() => parseRequest(location.state), [location.state]);

  // What this visit shows: the coordinator's run once it has one (a retry or a replay
  // runs fewer sources than the request), else the request itself.
  const kickPending = request.hasKick && !handledKicks.has(request.kickId);
  const useLast = orch.lastInputs !== null && !kickPending;
  const baseSelection: SyncSelection | null = useLast ? orch.lastInputs!.selection : request.hasKick ? selectionFor(request, request.sources, isMac) : null;
  const mode = useLast ? orch.lastInputs!.mode : request.mode;
  const requested: SourceKey[] = baseSelection
    ? (["imessage", "whatsapp", "gallery"] as SourceKey[]).filter((k) => sourcesOf(baseSelection).includes(k) || (useLast && orch.carried.includes(k)))
    : request.sources;
  const active = (orch.stage !== null && orch.stage !== "all_complete") || orch.running;
  const anyPhaseActive = (["imessage", "whatsapp", "gallery"] as SourceKey[]).some((k) => isActivePhase(runs[k].phase));

  const [stopping, setStopping] = useState(false);
  const [confirmCancel, setConfirmCancel] = useState(false);
  const [staleStage, setStaleStage] = useState(false);
  const cancelAsked = useRef(false);
  const orchRef = useRef(orch);
  orchRef.current = orch;
  const [deviceName, setDeviceName] = useState<string | null>(null);

  useEffect(() => {
    if (!backupPath || isMac) return;
    commands
      .listExistingBackups()
      .then((list) => {
        const mine = Array.isArray(list) ? list.find((b) => b.backupPath === backupPath) : undefined;
        if (mounted.current && mine?.deviceName) setDeviceName(mine.deviceName);
      })
      .catch(() => undefined);
  }, [backupPath, isMac, mounted]);

  // Start: a new request runs once; a visit without one only follows or shows.
  useEffect(() => {
    if (!request.hasKick) {
      if (!active && !anyPhaseActive && !orch.summary && orch.error === null && !orch.lastInputs) navigate(homeRoute(), { replace: true });
      return;
    }
    if (handledKicks.has(request.kickId)) return;
    if (active && !staleStage) {
      setStopping(true);
      if (!cancelAsked.current) {
        cancelAsked.current = true;
        commands
          .cancelSync()
          .then((cancelled) => {
            // Nothing to cancel and no call of ours waiting: the stage is a leftover of a
            // run whose end this page missed.
            if (cancelled === false && !orchRef.current.running && mounted.current) setStaleStage(true);
          })
          .catch((e) => uiLog.warn("cancel_sync failed", { ...T, error: e }));
      }
      return;
    }
    const queued = cancelAsked.current;
    handledKicks.add(request.kickId);
    setStopping(false);
    orch
      .run(backupPath, selectionFor(request, request.sources, isMac), request.mode, request.windows)
      .catch((e) => uiLog.warn(queued ? "orchestrator.runSync failed (queued kick)" : "orchestrator.runSync failed", { ...T, error: e }));
    // The effect tries again whenever the run's state changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request, active, staleStage, orch.summary, orch.error]);

  const phases = {
    imessage: { phase: runs.imessage.phase, error: runs.imessage.error },
    whatsapp: { phase: runs.whatsapp.phase, error: runs.whatsapp.error },
    gallery: { phase: runs.gallery.phase, error: runs.gallery.error },
  };
  const view: RunView = deriveRun({
    requested,
    carried: orch.carried,
    summary: orch.summary,
    phases,
    stage: orch.stage,
    error: orch.error,
    networkLost: orch.networkLost !== null,
    running: orch.running,
    interrupted: orch.interrupted,
  });
  // A run the program closed during has no chooser to go back to in this page.
  const finishedWithFailure = view.finished && (view.rejected || view.failed.length > 0) && view.view !== "interrupted";

  // Percentages never go down during a run; a new run starts them again.
  const peaks = useRef<Record<string, number>>({});
  if (orch.stage === "starting") peaks.current = {};
  const percents: Record<SourceKey, number> = { imessage: 0, whatsapp: 0, gallery: 0 };
  for (const k of requested) {
    const complete = runs[k].phase === "complete" || orch.summary?.[k]?.success === true || orch.carried.includes(k);
    percents[k] = ratchet(peaks.current[k] ?? 0, sourcePercent(runs[k], phasesOf(k, mode === "backfill"), complete));
    peaks.current[k] = percents[k];
  }
  const overall = ratchet(
    peaks.current.overall ?? 0,
    overallPercent(
      requested.map((k) => percents[k]),
      orch.stage === "all_complete" && view.clean,
    ),
  );
  peaks.current.overall = overall;

  // Finished cleanly with nothing left: on to the statistics.
  useEffect(() => {
    if (stopping || view.networkMode || !view.clean || !orch.summary || view.mediaLeft > 0) return;
    const t = setTimeout(() => navigate(ROUTES.stats), 600);
    return () => clearTimeout(t);
  }, [stopping, view.networkMode, view.clean, view.mediaLeft, orch.summary, navigate]);

  // Finished with a failure: back to the chooser after a countdown.
  const [countdown, setCountdown] = useState<number | null>(null);
  useEffect(() => {
    if (stopping || view.networkMode || !finishedWithFailure) {
      setCountdown(null);
      return;
    }
    let left = COUNTDOWN_S;
    setCountdown(left);
    const t = setInterval(() => {
      left -= 1;
      if (left <= 0) {
        clearInterval(t);
        navigate(ROUTES.selective);
      } else setCountdown(left);
    }, 1000);
    return () => clearInterval(t);
  }, [stopping, view.networkMode, finishedWithFailure, navigate]);

  // Network-loss mode: probe the service and replay the run once it answers.
  useEffect(() => {
    if (!view.networkMode || stopping || orch.running) return;
    let over = false;
    const probe = async () => {
      if (over || navigator.onLine === false) return;
      try {
        await commands.getUserProfile();
      } catch {
        return;
      }
      if (over) return;
      over = true;
      lastAutoReplay = Date.now();
      uiLog.info("network recovered — auto-resuming sync", T);
      orchRef.current.retryAfterNetworkLost().catch((e) => uiLog.warn("auto-resume after network loss failed", { ...T, error: e }));
    };
    const first = Date.now() - lastAutoReplay >= PROBE_MS ? setTimeout(() => void probe(), 0) : undefined;
    const iv = setInterval(() => void probe(), PROBE_MS);
    const online = () => void probe();
    window.addEventListener("online", online);
    return () => {
      over = true;
      clearTimeout(first);
      clearInterval(iv);
      window.removeEventListener("online", online);
    };
  }, [view.networkMode, stopping, orch.running]);

  useStickyWarning(speed.slow, !view.finished && !view.networkMode && !stopping);
  const starting = backupPath !== "" && (orch.stage === null || orch.stage === "starting") && !view.finished;
  const rotating = useRotatingLine(speed.slow ? REASSURING : CALM, starting);

  const stop = () => {
    setConfirmCancel(false);
    showToast("Cancelling sync…", { tone: "warn", duration: 3500 });
    trackEvent("cancel_sync_clicked", { sources: requested, mode });
    uiLog.info("user cancelled sync", T);
    runs.imessage.markCancelled();
    runs.whatsapp.markCancelled();
    commands.cancelSync().catch((e) => uiLog.warn("cancel_sync failed", { ...T, error: e }));
    backup.cancel().catch((e) => uiLog.warn("cancelBackup failed", { ...T, error: e }));
    navigate(ROUTES.device);
  };

  const retryFailed = () => {
    if (!baseSelection) return;
    const failed = view.failed;
    trackEvent("retry_sync_clicked", { sources: failedMessagingSources(failed), mode });
    orch.run(backupPath, selectionFor(baseSelection, failed, isMac), mode, null).catch((e) => uiLog.warn("orchestrator.runSync failed", { ...T, error: e }));
  };
  const retryRejected = () => {
    if (!baseSelection) return;
    trackEvent("retry_sync_clicked", { sources: requested, mode, reason: "invoke_rejected" });
    orch.run(backupPath, baseSelection, mode, null).catch((e) => uiLog.warn("orchestrator.runSync failed", { ...T, error: e }));
  };
  const retryNetwork = () => {
    orch.retryAfterNetworkLost().catch((e) => uiLog.warn("retryAfterNetworkLost failed", { ...T, error: e }));
  };

  const countdownLine =
    countdown !== null ? <p className="caption" data-testid="sync-countdown">{`Returning to chat picker in ${countdown} second${countdown === 1 ? "" : "s"}…`}</p> : null;

  if (stopping) {
    return (
      <Frame header="One moment" subtitle="Wrapping up the previous sync.">
        <div className="card centred-card" data-testid="sync-view-stopping">
          <h2 className="heading">Stopping the previous sync…</h2>
          <p className="muted">Your new sync will start automatically.</p>
        </div>
      </Frame>
    );
  }

  const failureCard = (testId: string, heading: string, body: ReactNode, buttons: ReactNode) => (
    <div className="card sync-failure" data-testid={testId}>
      <h2 className="heading">{heading}</h2>
      {body}
      {countdownLine}
      <div className="row gap">{buttons}</div>
    </div>
  );
  const back = (
    <button type="button" className="btn" onClick={() => navigate(ROUTES.selective)}>
      Back
    </button>
  );
  const tryAgain = (label: string, onClick: () => void) => (
    <button type="button" className="btn btn-primary" onClick={onClick}>
      {label}
    </button>
  );

  if (view.view === "network")
    return (
      <Frame header="Connection lost" subtitle="Couldn't reach Harborvale. Your progress is safe.">
        {failureCard(
          "sync-view-network",
          "Connection lost",
          <p className="muted">
            We tried 3 times to reconnect and still couldn't reach Harborvale. Your sync is paused and nothing you've already uploaded is lost. Tap Try again when you're back online.
          </p>,
          tryAgain("Try again", retryNetwork),
        )}
      </Frame>
    );
  if (view.view === "interrupted")
    return (
      <Frame header="Sync interrupted" subtitle="Quillmark closed before this sync finished.">
        {failureCard(
          "sync-view-interrupted",
          "This sync was interrupted",
          <p className="muted">
            Quillmark closed while it was syncing. What it sent before then is safe in your archive, and Sync History shows this run with what reached it. Open Quillmark again and sync
            to carry on — nothing already in your archive is sent twice.
          </p>,
          null,
        )}
      </Frame>
    );
  if (view.view === "rejected")
    return (
      <Frame header="Sync didn't start" subtitle="Nothing was uploaded. Your data is safe.">
        {failureCard(
          "sync-view-rejected",
          "We couldn't start the sync",
          <p className="muted">{friendlySyncError(orch.error)}</p>,
          <>
            {back}
            {tryAgain("Try again", retryRejected)}
          </>,
        )}
      </Frame>
    );
  if (view.view === "cancelled")
    return (
      <Frame header="Sync cancelled" subtitle="Nothing more was uploaded. Your progress is safe.">
        {failureCard(
          "sync-view-cancelled",
          "Sync cancelled — your progress is safe",
          <p className="muted">
            You stopped this sync before it finished. Nothing you've already uploaded is lost — start again whenever you're ready and the next run carries on from your archive.
          </p>,
          <>
            {back}
            {tryAgain("Start again", retryFailed)}
          </>,
        )}
      </Frame>
    );
  if (view.view === "server") {
    const fm = failedMessagingSources(view.failed);
    const both = fm.length > 1;
    const name = SOURCE_LABELS[fm[0]];
    return (
      <Frame header="Sync finished with errors" subtitle="Some sources finished; others ran into a problem.">
        {failureCard(
          "sync-view-server",
          both ? "Harborvale needs a moment" : `${name} hit a snag with Harborvale`,
          <p className="muted">
            {both
              ? "Our servers are catching their breath — your messages are safe and ready to send when we reconnect."
              : `Harborvale's ${name} service is catching its breath — your messages are safe and ready to send when we reconnect.`}
          </p>,
          <>
            {back}
            {tryAgain("Try again", retryFailed)}
          </>,
        )}
      </Frame>
    );
  }
  if (view.view === "dropped")
    return (
      <Frame header="Sync finished with errors" subtitle="Some sources finished; others ran into a problem.">
        {failureCard(
          "sync-view-dropped",
          "Oops! We dropped a stitch!",
          <p className="muted">We couldn't reach Harborvale. Your messages weren't touched. This is usually a network or server hiccup — try again in a minute.</p>,
          <>
            {back}
            {tryAgain("Try again", retryFailed)}
          </>,
        )}
      </Frame>
    );
  if (view.view === "failed") {
    const all = requested.every((k) => view.failed.includes(k));
    // Trying again cannot help a backup that is gone, or whose file list cannot be read: a
    // new one is what comes next.
    const backupGone = view.failed.some((k) => needsNewBackup(orch.summary?.[k]?.error ?? runs[k].error));
    const label: Record<SourceKey, string> = { imessage: "iMessage", whatsapp: "WhatsApp", gallery: "Gallery" };
    return (
      <Frame header="Sync didn’t fully finish" subtitle={all ? "We couldn’t finish your sync." : "Part of your sync finished, but the rest ran into a problem."}>
        {failureCard(
          "sync-view-failed",
          all ? "We couldn’t finish your sync" : "Part of your sync didn’t finish",
          <ul className="plain-list">
            {view.failed.map((k) => (
              <li key={k}>{`${label[k]} — ${friendlySyncError(orch.summary?.[k]?.error ?? runs[k].error, k === "gallery" ? "photos" : "messages")}`}</li>
            ))}
          </ul>,
          <>
            {back}
            {backupGone
              ? tryAgain("Take a new backup", () => navigate(ROUTES.discovery, { state: { freshBackup: true } }))
              : tryAgain("Try failed again", retryFailed)}
          </>,
        )}
      </Frame>
    );
  }

  // Running, or finished cleanly.
  const cleanDone = view.clean && view.mediaLeft === 0;
  const cleanLeft = view.clean && view.mediaLeft > 0;
  const filesLeft = `${view.mediaLeft} media file${view.mediaLeft === 1 ? "" : "s"}`;
  const subtitle = cleanDone
    ? "All caught up — taking you to your stats."
    : cleanLeft
      ? `Finished, but ${filesLeft} didn't upload — they'll retry automatically on your next sync.`
      : starting
        ? "Getting ready to upload…"
        : orch.message || "Uploading securely to your Harborvale archive.";
  const caption = cleanDone ? "BRAIDED" : cleanLeft ? "PARTIAL" : starting ? "STARTING" : "BRAIDING";

  const current: SourceKey | null =
    orch.currentSource === "whatsapp" ? "whatsapp" : orch.currentSource === "gallery" ? "gallery" : orch.currentSource ? "imessage" : null;
  let countLine: string;
  if (orch.stage === "all_complete" && orch.summary) {
    const msgs = n(orch.summary.imessage?.messagesSynced) + n(orch.summary.whatsapp?.messagesSynced);
    const photos = n(orch.summary.gallery?.mediaSynced);
    countLine = `${msgs} ${plural(msgs, "message", "messages")}${orch.summary.gallery?.attempted && photos > 0 ? ` · ${photos} ${plural(photos, "photo", "photos")}` : ""} synced`;
  } else if (current === "gallery") {
    const g = runs.gallery;
    countLine = `${g.done}${g.total > 0 ? ` / ${g.total}` : ""} ${plural(g.total > 0 ? g.total : g.done, "photo", "photos")}`;
  } else {
    const src = current ?? "imessage";
    const r = runs[src];
    const messages = (r.summary as MessagingSummary | null)?.messages ?? r.done;
    const withTotal = r.phase === "uploading_messages" || r.phase === "backfill_messages";
    const shownTotal = withTotal && r.total > 0;
    countLine = `${messages}${shownTotal ? ` / ${r.total}` : ""} ${plural(shownTotal ? r.total : messages, "message", "messages")}`;
  }
  const status = current
    ? runs[current].phaseText || `PREPARING ${current === "imessage" ? "IMESSAGE" : current === "whatsapp" ? "WHATSAPP" : "GALLERY"}…`
    : (orch.message || "Getting ready").toUpperCase();
  const sideStatus = cleanDone
    ? "Archive sealed and uploaded"
    : cleanLeft
      ? `${filesLeft} still to upload — queued for your next sync`
      : starting
        ? "Getting ready…"
        : orch.message || `Working on ${deviceName ?? "your archive"}…`;

  return (
    <Frame
      header="Braiding your archive"
      subtitle={subtitle}
      action={
        !view.clean ? (
          <button type="button" className="btn" data-tour="syncing-cancel" onClick={() => setConfirmCancel(true)}>
            Cancel
          </button>
        ) : null
      }
    >
      <div className="sync-grid">
        <div className="card sync-main" data-tour="syncing-progress">
          <BraidRing sources={requested} percent={overall} caption={caption} />
          <p className="sync-count mono" data-testid="sync-count">
            {countLine}
          </p>
          <p className="eyebrow">{status}</p>
          <p className="muted" data-testid="sync-rotating">
            {starting ? "Getting ready to braid your archive…" : rotating}
          </p>
          {speed.slow && speed.mbps !== null && <p className="caption">{`Upload speed · ${speedText(speed.mbps)} ↑`}</p>}
          <p className="caption">This can take a few minutes — you can keep this window open and step away. Your messages are being braided securely.</p>
        </div>
        <aside className="sync-side">
          {requested.map((k) => (
            <SourceCard key={k} source={k} run={runs[k]} percent={percents[k]} backfill={mode === "backfill"} complete={orch.carried.includes(k) || runs[k].phase === "complete" || orch.summary?.[k]?.success === true} />
          ))}
          <div className="card">
            <p className="eyebrow">STATUS</p>
            <p>{sideStatus}</p>
            <button type="button" className="btn btn-primary btn-wide" disabled={!view.clean} onClick={() => navigate(ROUTES.stats)}>
              {cleanDone ? "See your stats" : cleanLeft ? "See what’s pending" : "Sync in progress…"}
            </button>
          </div>
        </aside>
      </div>
      {confirmCancel && (
        <Modal label="Stop this sync?" onClose={() => setConfirmCancel(false)}>
          <h2 className="heading">Stop this sync? What’s uploaded is kept.</h2>
          <div className="row end">
            <button type="button" className="btn" onClick={() => setConfirmCancel(false)}>
              Keep syncing
            </button>
            <button type="button" className="btn btn-primary" onClick={stop}>
              Stop sync
            </button>
          </div>
        </Modal>
      )}
    </Frame>
  );
}

function Frame({ header, subtitle, action, children }: { header: string; subtitle: string; action?: ReactNode; children: ReactNode }) {
  return (
    <div className="page page-wide">
      <header className="page-header">
        <div>
          <h1 className="heading">{header}</h1>
          <p className="muted" data-testid="sync-subtitle">
            {subtitle}
          </p>
        </div>
        {action}
      </header>
      {children}
    </div>
  );
}
