import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { inShell, shell } from "../bridge";
import { Loader, Notice } from "../components/bits";
import { callCommand, commands } from "../lib/commands";
import { errorText } from "../lib/errors";
import { isNoDialog, NO_DIALOG_BACKUP_TEXT } from "../lib/noDialog";
import { ROUTES } from "../lib/routes";
import { platform, type Platform } from "../lib/platform";
import { showToast } from "../lib/toasts";
import { trackEvent } from "../lib/analytics";
import { uiLog } from "../lib/uiLog";
import { MAC_MESSAGES, useBackup } from "../context/BackupContext";
import { restartDevicePolling, useDevicePolling, type DeviceStatus } from "../hooks/useDevicePolling";
import { useMounted } from "../hooks/useEvent";

const T = { target: "frontend::device", page: "discovery" };
const LOADER_LINES = ["CHECKING YOUR SETUP…", "LOOKING FOR YOUR DEVICE DRIVERS…", "ALMOST THERE…"];
export const RESCAN_COOLDOWN_MS = 2500;

let autoJumpTried = false;
export function __resetDiscoveryForTests(): void {
  autoJumpTried = false;
}

export interface EnvResult {
  appleDriverInstalled?: boolean;
  usbmuxdReachable?: boolean;
}

type NoticeSpec = { tone: "error" | "warning" | "hint"; title: string; body: string };

/** The first notice that applies; off a Mac, the steps name what that computer has. */
export function discoveryNotice(
  env: EnvResult | null,
  envFailed: boolean,
  status: DeviceStatus | null,
  freshBackup: boolean,
  on: Platform = platform(),
): NoticeSpec {
  const mac = on === "macos";
  if (envFailed)
    return {
      tone: "error",
      title: "Quillmark couldn't start its iPhone helper",
      body: "Close Quillmark and open it again. If this keeps happening, reinstall Quillmark.",
    };
  if (env && env.usbmuxdReachable === false)
    return {
      tone: "error",
      title: "Your computer can’t see iPhones right now",
      body: mac ? "Unplug your iPhone, restart your Mac, then plug it back in." : "Unplug your iPhone, restart this computer, then plug it back in.",
    };
  if (env && env.appleDriverInstalled === false)
    return {
      tone: "warning",
      title: "Your computer needs Apple’s iPhone software",
      body: mac
        ? "Update macOS in System Settings → General → Software Update, then try again."
        : "Install usbmuxd, the service that lets this computer talk to iPhones, then try again.",
    };
  if (status?.state === "drivers_not_installed")
    return {
      tone: "error",
      title: "Drivers not installed",
      body: status.errorDetail || "Install Apple Devices from the Microsoft Store and reconnect your iPhone.",
    };
  if (status?.state === "multiple_devices")
    return { tone: "warning", title: "Multiple devices detected", body: "Disconnect all but one iPhone, then click Rescan." };
  if (status?.errorCode === "ListFailed")
    return { tone: "error", title: "We couldn't look for your iPhone", body: "Unplug your iPhone, plug it back in, then click Rescan." };
  if (freshBackup && !status?.device)
    return {
      tone: "warning",
      title: "Connect your iPhone",
      body: "Plug your iPhone into this computer with its cable and unlock it. The backup you have now is out of date, and a new one needs the phone connected.",
    };
  return {
    tone: "hint",
    title: "Trouble connecting?",
    body: mac
      ? "Make sure iTunes or Finder sees your iPhone, and that you've tapped Trust This Computer."
      : "Make sure your iPhone is unlocked and plugged in with a cable that carries data, and that you've tapped Trust This Computer.",
  };
}

export function MacChoiceButton({ source, label = "Sync only iMessages from Mac instead" }: { source: string; label?: string }) {
  const backup = useBackup();
  const navigate = useNavigate();
  if (platform() !== "macos" || backup.complete?.backupPath === MAC_MESSAGES) return null;
  return (
    <button
      type="button"
      className="btn"
      title="Sync the Messages already on this Mac — no iPhone backup needed"
      onClick={() => {
        trackEvent("sync_from_mac_clicked", { source });
        backup.useExistingBackup(MAC_MESSAGES);
        navigate(ROUTES.selective, { state: { summary: true } });
      }}
    >
      {label}
    </button>
  );
}

export function Discovery() {
  const location = useLocation();
  const navigate = useNavigate();
  const backup = useBackup();
  const mounted = useMounted();
  const { status, device } = useDevicePolling();
  const state = (location.state ?? {}) as { freshBackup?: boolean };
  const freshBackup = state.freshBackup === true;
  const [env, setEnv] = useState<EnvResult | null>(null);
  const [envFailed, setEnvFailed] = useState(false);
  const [envDone, setEnvDone] = useState(false);
  const [loaderLine, setLoaderLine] = useState(0);
  const [rescanning, setRescanning] = useState(false);
  const [opening, setOpening] = useState(false);
  const navigated = useRef(false);

  // Once per start: a backup already on disk skips the phone entirely.
  useEffect(() => {
    if (autoJumpTried || freshBackup || backup.complete?.backupPath === MAC_MESSAGES) return;
    autoJumpTried = true;
    commands
      .listExistingBackups()
      .then((list) => {
        if (!mounted.current || navigated.current || !Array.isArray(list) || list.length === 0) return;
        trackEvent("use_existing_backup_clicked", { source: "discovery_auto" });
        backup.useExistingBackup(list[0].backupPath);
        navigated.current = true;
        navigate(ROUTES.selective, { replace: true });
      })
      .catch(() => undefined);
    // Runs on arrival only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    callCommand("count_pending_failed_attachments")
      .then((n) => {
        if (!mounted.current || typeof n !== "number" || n <= 0) return;
        showToast(`Picking up ${n} attachment${n === 1 ? "" : "s"} from a previous run on next sync…`, { tone: "info", duration: 5000 });
      })
      .catch((e) => uiLog.warn("count_pending_failed_attachments failed", { ...T, error: e }));
    callCommand("check_env")
      .then((r) => mounted.current && setEnv(r ?? {}))
      .catch(() => mounted.current && setEnvFailed(true))
      .finally(() => mounted.current && setEnvDone(true));
    // Once per visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (envDone) return;
    const t = setInterval(() => setLoaderLine((i) => (i + 1) % LOADER_LINES.length), 1600);
    return () => clearInterval(t);
  }, [envDone]);

  useEffect(() => {
    const s = status?.state;
    if ((s === "ready" || s === "needs_pairing" || s === "locked") && !navigated.current) {
      navigated.current = true;
      navigate(ROUTES.device);
    }
  }, [status?.state, navigate]);

  const rescan = async () => {
    trackEvent("rescan_clicked", { page: "discovery" });
    setRescanning(true);
    await restartDevicePolling(T);
    await new Promise((r) => setTimeout(r, RESCAN_COOLDOWN_MS));
    if (mounted.current) setRescanning(false);
  };

  const useExisting = async () => {
    trackEvent("use_existing_backup_clicked", { source: "discovery" });
    setOpening(true);
    try {
      let list: Awaited<ReturnType<typeof commands.listExistingBackups>> = [];
      try {
        list = await commands.listExistingBackups();
      } catch {
        list = [];
      }
      if (Array.isArray(list) && list.length > 0) {
        backup.useExistingBackup(list[0].backupPath);
        navigate(ROUTES.selective);
        return;
      }
      if (!inShell()) return;
      const picked = await shell.dialog.openFolder({ title: "Choose an existing iOS backup folder" });
      if (picked === null || !mounted.current) return;
      try {
        await commands.validateExistingBackup(picked);
      } catch (e) {
        uiLog.warn("validate_existing_backup rejected picked folder", { ...T, backupPath: picked, detail: e });
        showToast(
          "That folder doesn't look like an iOS backup. Pick the folder that holds your previous backup — it should contain a ‘Manifest.db’ file at its root.",
          { tone: "error", duration: 7000 },
        );
        return;
      }
      backup.useExistingBackup(picked);
      navigate(ROUTES.selective);
    } catch (e) {
      uiLog.warn("folder picker failed", { ...T, error: e });
      showToast(isNoDialog(e) ? NO_DIALOG_BACKUP_TEXT : errorText(e, "Could not open the folder picker."), { tone: "error", duration: 7000 });
    } finally {
      if (mounted.current) setOpening(false);
    }
  };

  const notice = discoveryNotice(env, envFailed, status, freshBackup);
  const caption =
    status?.state === "detecting"
      ? "CONNECTING TO YOUR IPHONE…"
      : device
        ? `${device.name || "iPhone"} · iOS ${device.ios}`
        : "WAITING FOR USB CONNECTION";

  return (
    <div className="page">
      <header className="page-header">
        <h1 className="heading">Looking for devices</h1>
        <div className="row gap">
          <button type="button" className="btn" disabled={rescanning} onClick={() => void rescan()}>
            {rescanning ? "Rescanning…" : "Rescan"}
          </button>
        </div>
      </header>
      {!envDone ? (
        <div className="card centred-card">
          <Loader label={LOADER_LINES[loaderLine]} />
        </div>
      ) : (
        <div className="card centred-card">
          <div className="radar" data-tour="discovery-radar" aria-hidden="true">
            <span />
            <span />
            <span />
          </div>
          <h2 className="heading">{device ? "Device detected ✨" : "Scanning for devices…"}</h2>
          <p className="caption">{caption}</p>
          <Notice {...notice} />
          <div className="row gap wrap centre">
            <button
              type="button"
              className="btn"
              data-tour="discovery-existing-backup"
              title="Sync from a backup folder that's already on disk"
              disabled={opening}
              onClick={() => void useExisting()}
            >
              {opening ? "Opening…" : "Use existing backup"}
            </button>
            <MacChoiceButton source="discovery" label="Sync only iMessages from Mac" />
          </div>
        </div>
      )}
    </div>
  );
}
