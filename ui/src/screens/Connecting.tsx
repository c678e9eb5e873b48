import { useEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { EncryptionPasswordModal } from "../components/PasswordModal";
import { clampPercent, classifyBackupError, errorTexts, STAGES, stageIndex } from "../lib/backupErrors";
import { ROUTES } from "../lib/routes";
import { showToast } from "../lib/toasts";
import { trackEvent } from "../lib/analytics";
import { useBackup } from "../context/BackupContext";
import { useDevicePolling } from "../hooks/useDevicePolling";
import { useMounted } from "../hooks/useEvent";

const LINE_ROTATE_MS = 10_000;
const TYPE_MS = 35;

function shuffle<T>(xs: T[]): T[] {
  const a = [...xs];
  for (let i = a.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [a[i], a[j]] = [a[j], a[i]];
  }
  return a;
}

/** Eases the shown percentage towards the target over 700 ms. */
function useAnimatedPercent(target: number): number {
  const [shown, setShown] = useState(target);
  const from = useRef(target);
  useEffect(() => {
    const start = performance.now();
    const begin = from.current;
    let raf = 0;
    const step = (t: number) => {
      const k = Math.min(1, (t - start) / 700);
      const v = begin + (target - begin) * k;
      from.current = v;
      setShown(v);
      if (k < 1) raf = requestAnimationFrame(step);
    };
    raf = requestAnimationFrame(step);
    return () => cancelAnimationFrame(raf);
  }, [target]);
  return shown;
}

/** The colour lines of the current stage, rotated and typed out. */
function useStageLines(stage: number) {
  const orders = useMemo(() => STAGES.map((s) => shuffle(s.lines)), []);
  const [lineIdx, setLineIdx] = useState(0);
  const [typed, setTyped] = useState(0);
  const lastShown = useRef<string[]>(STAGES.map(() => ""));
  useEffect(() => {
    setLineIdx(0);
    const t = setInterval(() => setLineIdx((i) => (i + 1) % 6), LINE_ROTATE_MS);
    return () => clearInterval(t);
  }, [stage]);
  const line = orders[stage][lineIdx];
  useEffect(() => {
    setTyped(0);
    const t = setInterval(() => setTyped((n) => (n >= line.length ? n : n + 1)), TYPE_MS);
    return () => clearInterval(t);
  }, [line]);
  lastShown.current[stage] = line;
  return { current: line.slice(0, typed), lastShown: lastShown.current };
}

export function Connecting() {
  const navigate = useNavigate();
  const backup = useBackup();
  const mounted = useMounted();
  const { device } = useDevicePolling();
  const [pwOpen, setPwOpen] = useState(false);
  const [pwClosedByUser, setPwClosedByUser] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const started = useRef(false);
  const toastedCodes = useRef(new Set<string>());

  // On arrival, once: start a backup for the phone when nothing is under way yet. A
  // backup that was just started but has not reported yet counts as under way: the
  // first percent can take minutes, and a second start would disturb it.
  useEffect(() => {
    if (started.current || !device) return;
    started.current = true;
    if (!backup.progress && !backup.complete && !backup.error && !backup.starting && !backup.requested) {
      backup.start(device.udid).catch(() => undefined);
    }
  }, [device, backup]);

  // A backup that finishes while this screen shows leads on to the source selection.
  const completeAtArrival = useRef(backup.complete);
  useEffect(() => {
    if (backup.complete && backup.complete !== completeAtArrival.current) {
      navigate(ROUTES.selective, { state: { summary: true } });
    }
  }, [backup.complete, navigate]);

  const err = backup.error;
  const cls = err ? classifyBackupError(err) : null;

  useEffect(() => {
    if (!err || toastedCodes.current.has(err.errorCode)) return;
    toastedCodes.current.add(err.errorCode);
    if (cls === "password") showToast("Your iPhone is asking for a backup password. Enter it to continue.", { tone: "warn", duration: 6000 });
    else if (cls === "locked") showToast("Unlock your iPhone to continue the backup.", { tone: "warn", duration: 6000 });
  }, [err, cls]);

  useEffect(() => {
    if (cls === "password" && device && !pwClosedByUser) setPwOpen(true);
  }, [cls, device, pwClosedByUser]);

  const percent = clampPercent(backup.progress?.percent);
  const shownPercent = useAnimatedPercent(percent);
  const starting = backup.starting || (!backup.progress && !backup.error && !backup.complete);
  const stage = stageIndex(percent);
  const lines = useStageLines(stage);
  const name = device?.name ?? "";

  const retry = async () => {
    if (!device) return;
    trackEvent("retry_backup_clicked", { deviceName: name });
    setRetrying(true);
    try {
      await backup.start(device.udid);
      showToast("Starting backup… your iPhone may ask for a password.", { tone: "warn", duration: 6000 });
    } catch {
      // The screen stays on its error view; the next attempt is the user's.
    } finally {
      if (mounted.current) setRetrying(false);
    }
  };

  const pwModal = pwOpen && device && (
    <EncryptionPasswordModal
      udid={device.udid}
      onClose={() => {
        setPwOpen(false);
        setPwClosedByUser(true);
      }}
      onSuccess={() => {
        setPwOpen(false);
        setPwClosedByUser(true);
        void backup.start(device.udid).catch(() => undefined);
      }}
    />
  );

  if (err) {
    // "Try again" is offered only for a phone still there; the texts never name it otherwise.
    const canRetry = cls !== "password" && err.isRetryable === true && device !== null && device !== undefined;
    const t = errorTexts(err, canRetry);
    return (
      <div className="page">
        <header className="page-header">
          <div>
            <h1 className="heading">{t.header}</h1>
            <p className="muted">{t.subtitle}</p>
          </div>
        </header>
        <div className="card error-card" role="alert">
          <h2 className="heading">{t.heading}</h2>
          <p>{t.body}</p>
          <div className="row gap">
            <button type="button" className="btn" onClick={() => navigate(ROUTES.device)}>
              Back to device
            </button>
            {cls === "password" && device ? (
              <button
                type="button"
                className="btn btn-primary"
                onClick={() => {
                  trackEvent("enter_password_clicked", { deviceName: name });
                  setPwOpen(true);
                }}
              >
                Enter password
              </button>
            ) : (
              canRetry && (
                <button type="button" className="btn btn-primary" disabled={retrying} onClick={() => void retry()}>
                  {retrying ? "Retrying…" : "Try again"}
                </button>
              )
            )}
          </div>
        </div>
        {pwModal}
      </div>
    );
  }

  const rec = backup.reconnecting;
  const caption = rec ? "RECONNECTING" : starting ? "STARTING" : "BACKING UP";
  return (
    <div className="page">
      <header className="page-header">
        <div>
          <h1 className="heading">Backing up your iPhone</h1>
          <p className="muted">{starting ? "Starting backup…" : "Streaming locally — nothing leaves this computer."}</p>
        </div>
        {backup.progress?.mode && <span className="chip">{backup.progress.mode === "full" ? "FULL BACKUP" : "INCREMENTAL"}</span>}
      </header>
      <div className="card connecting-card" data-tour="connecting-progress">
        <div
          className="ring"
          role="progressbar"
          aria-valuenow={Math.round(percent)}
          aria-valuemin={0}
          aria-valuemax={100}
          style={{ ["--pct" as string]: `${shownPercent}` }}
        >
          <span className="ring-value">{Math.round(shownPercent)}%</span>
          <span className="eyebrow">{caption}</span>
        </div>
        <div className="stages">
          <p className="stage-now">
            <strong>{starting ? "Getting ready" : STAGES[stage].label}…</strong>{" "}
            {starting ? "Your iPhone will begin in just a moment." : STAGES[stage].detail}
          </p>
          <ol className="stage-list">
            {STAGES.slice(0, stage + 1).map((s, i) => (
              <li key={s.label} className={i < stage ? "stage-done" : "stage-current"}>
                <span aria-hidden="true">{i < stage ? "✓" : "•"}</span>{" "}
                {i < stage ? lines.lastShown[i] || s.lines[0] : (
                  <span className="typed">
                    {lines.current}
                    <span className="caret" aria-hidden="true" />
                  </span>
                )}
              </li>
            ))}
          </ol>
        </div>
        {rec ? (
          <p className="notice notice-warning">
            {`Reconnecting to your iPhone — attempt ${rec.attempt} of ${rec.maxAttempts}. The connection dropped, which iPhones do from time to time. We're resuming from what's already copied, so nothing is lost — this can take a few minutes to get moving again. Keep the phone unlocked and plugged in.`}
          </p>
        ) : (
          (starting || percent === 0) && (
            <p className="notice notice-hint">
              Heads up — the first percent can take up to 10 minutes. Your iPhone is preparing the backup behind the scenes. Hang tight, the
              progress bar will start moving soon.
            </p>
          )
        )}
        <p>
          <strong>Keep your iPhone unlocked and plugged in</strong>
          <br />
          <span className="muted small">Settings → Display &amp; Brightness → Auto-Lock → Never</span>
        </p>
      </div>
      <footer className="row between muted small">
        <span>Kept on this computer · nothing uploaded</span>
        <span>{name}</span>
      </footer>
      <div className="row end">
        <button
          type="button"
          className="btn"
          onClick={() => {
            trackEvent("cancel_backup_clicked", { deviceName: name });
            void backup.cancel();
            navigate(ROUTES.device);
          }}
        >
          Cancel backup
        </button>
      </div>
      {pwModal}
    </div>
  );
}
