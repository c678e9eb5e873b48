import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { inShell } from "../bridge";
import { EncryptionPasswordModal } from "../components/PasswordModal";
import { callCommand, commands } from "../lib/commands";
import { errorText } from "../lib/errors";
import { modelName } from "../lib/modelNames";
import { ROUTES } from "../lib/routes";
import { gb, initials } from "../lib/text";
import { showToast } from "../lib/toasts";
import { trackEvent } from "../lib/analytics";
import { uiLog } from "../lib/uiLog";
import { useBackup } from "../context/BackupContext";
import { restartDevicePolling, useDevicePolling, type DeviceRecord } from "../hooks/useDevicePolling";
import { useMounted } from "../hooks/useEvent";
import { MacChoiceButton, RESCAN_COOLDOWN_MS } from "./Discovery";

const T = { target: "frontend::device", page: "device" };
const GIB = 1024 ** 3;
export const LOW_HEADROOM_BYTES = 5 * GIB;

/** What the phone holds, when it reports both figures and total is above free. */
export function spaceNeeded(d: DeviceRecord | null): number | null {
  if (!d) return null;
  const { deviceTotalBytes: total, deviceFreeBytes: free } = d;
  if (typeof total !== "number" || typeof free !== "number" || !(total > free)) return null;
  return total - free;
}

export function diskPanelText(name: string | null, need: number, free: number, folder: string): string {
  return (
    `Your iPhone${name ? ` (${name})` : ""} has ${gb(need)} stored on it, and this computer has ${gb(free)} free at "${folder}". ` +
    "A backup is usually much smaller than that — apps, system files and cached media aren't included — so you can go ahead and start. " +
    "If the disk does fill up, the backup stops and tells you. To be safe, free up space or pick a different folder in Settings."
  );
}

/** The low-space warning, or null when there is at least 5 GiB of headroom. */
export function lowSpaceToast(need: number, free: number): string | null {
  const headroom = free - need;
  if (headroom >= LOW_HEADROOM_BYTES) return null;
  return `Low disk space — backup may need up to ~${gb(need)} and you have ${gb(free)} free, only ~${gb(headroom)} of headroom.`;
}

export function pairFailureText(e: unknown): string {
  const msg = errorText(e, "");
  if (msg.includes("TrustRequiredOrDenied") || msg.toLowerCase().includes("trust")) return "Tap Trust on your iPhone, then try again.";
  if (msg.includes("DeviceLocked")) return "Unlock your iPhone and try again.";
  return msg || "Pairing failed. Please try again.";
}

interface DiskPanel {
  need: number;
  free: number;
  folder: string;
}

export function DeviceDetected() {
  const navigate = useNavigate();
  const backup = useBackup();
  const mounted = useMounted();
  const { status, device } = useDevicePolling();
  const [stale, setStale] = useState<{ reason: string | null } | null>(null);
  const [hasEarlier, setHasEarlier] = useState<boolean | null>(null);
  const [panel, setPanel] = useState<DiskPanel | null>(null);
  const [action, setAction] = useState<null | "pairing" | "checking" | "starting">(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [bannerDismissed, setBannerDismissed] = useState(false);
  const [pwOpen, setPwOpen] = useState(false);
  const [rescanning, setRescanning] = useState(false);
  const udidRef = useRef<string | null>(null);
  udidRef.current = device?.udid ?? null;

  useEffect(() => {
    if (status?.state === "disconnected") navigate(ROUTES.discovery);
  }, [status?.state, navigate]);

  // Stale pairing probe.
  const udid = device?.udid ?? null;
  const state = status?.state ?? null;
  useEffect(() => {
    if (!udid || state !== "ready") return;
    callCommand("validate_pair", { udid })
      .then((r) => {
        if (!mounted.current || udidRef.current !== udid) return;
        setStale(r && r.valid === false ? { reason: r.reason ?? null } : null);
      })
      .catch((e) => uiLog.warn("validate_pair probe failed", { ...T, error: e }));
  }, [udid, state, mounted]);

  // Early disk check.
  const need = spaceNeeded(device);
  useEffect(() => {
    if (!udid) return;
    if (need === null) {
      uiLog.info("disk-space proactive check skipped (device storage data unavailable)", {
        ...T,
        hasTotal: typeof device?.deviceTotalBytes === "number",
        hasFree: typeof device?.deviceFreeBytes === "number",
      });
      return;
    }
    (async () => {
      try {
        const folder = await callCommand("get_backup_dir");
        let earlier = false;
        try {
          await commands.validateExistingBackup(`${folder}/${udid}`);
          earlier = true;
        } catch {
          earlier = false;
        }
        if (!mounted.current || udidRef.current !== udid) return;
        setHasEarlier(earlier);
        if (earlier) return;
        const space = await callCommand("check_disk_space", { path: folder });
        if (!mounted.current || udidRef.current !== udid) return;
        if (space && typeof space.freeBytes === "number" && space.freeBytes < need) setPanel({ need, free: space.freeBytes, folder });
      } catch (e) {
        uiLog.warn("disk-space proactive check failed", { ...T, error: e });
      }
    })();
    // The figures of one phone do not change what is needed here.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [udid, need]);

  const connect = useCallback(async () => {
    if (!device) return;
    setFailure(null);
    trackEvent("connect_device_clicked", { deviceName: device.name, productType: device.productType, iosVersion: device.ios });
    setAction("checking");
    if (inShell() && need !== null && hasEarlier !== true) {
      try {
        const folder = await callCommand("get_backup_dir");
        const space = await callCommand("check_disk_space", { path: folder });
        if (space && typeof space.freeBytes === "number") {
          if (space.freeBytes < need) {
            if (mounted.current) setPanel({ need, free: space.freeBytes, folder });
          } else {
            const warn = lowSpaceToast(need, space.freeBytes);
            if (warn) showToast(warn, { tone: "warn", duration: 5500 });
          }
        }
      } catch (e) {
        uiLog.warn("disk-space pre-flight failed", { ...T, error: e });
      }
    }
    if (!mounted.current) return;
    setAction("starting");
    try {
      await backup.start(device.udid);
      showToast("Starting backup… your iPhone may ask for a password.", { tone: "warn", duration: 6000 });
      navigate(ROUTES.connecting);
    } catch (e) {
      uiLog.warn("start_backup failed", { ...T, error: e });
      if (mounted.current) setFailure(errorText(e, "Could not start backup. Please try again."));
    } finally {
      if (mounted.current) setAction(null);
    }
  }, [device, need, hasEarlier, backup, navigate, mounted]);

  const pair = async () => {
    if (!device) return;
    setFailure(null);
    trackEvent(stale ? "repair_device_clicked" : "pair_device_clicked", { deviceName: device.name, productType: device.productType });
    setAction("pairing");
    try {
      await callCommand("pair_device", { udid: device.udid });
      if (mounted.current) setStale(null);
    } catch (e) {
      uiLog.warn("pair_device failed", { ...T, error: e });
      if (mounted.current) setFailure(pairFailureText(e));
    } finally {
      if (mounted.current) setAction(null);
    }
  };

  const rescan = async () => {
    trackEvent("rescan_clicked", { page: "device_detected" });
    setRescanning(true);
    await restartDevicePolling(T);
    await new Promise((r) => setTimeout(r, RESCAN_COOLDOWN_MS));
    if (mounted.current) setRescanning(false);
  };

  if (!device && (state === "locked" || state === "needs_pairing")) {
    // A phone is there but told nothing about itself yet: say what it needs.
    return (
      <div className="page">
        <header className="page-header">
          <h1 className="heading">Device found</h1>
        </header>
        <div className="card">
          <p>{state === "locked" ? "Unlock your iPhone to continue." : "Tap Trust on your iPhone, then try again."}</p>
          <p className="caption">{`● ${state === "locked" ? "DEVICE LOCKED" : "NEEDS PAIRING"}`}</p>
        </div>
      </div>
    );
  }

  if (!device) {
    return (
      <div className="page">
        <header className="page-header">
          <h1 className="heading">No device connected</h1>
        </header>
        <div className="card">
          <p>Plug an iPhone in to continue.</p>
          <p className="muted">We didn't detect a device. Make sure the cable is data-capable.</p>
          <button type="button" className="btn" onClick={() => navigate(ROUTES.discovery)}>
            Back to discovery
          </button>
        </div>
      </div>
    );
  }

  const needsPair = state === "needs_pairing" || stale !== null;
  // A locked or untrusted phone is known by its identifier alone until it answers.
  const name = device.name || "iPhone";
  let primary: { label: string; disabled: boolean; run: () => void };
  if (needsPair) {
    primary = {
      label: action === "pairing" ? "Waiting for Trust…" : `${stale ? "Re-pair" : "Pair"} ${name}`,
      disabled: action !== null,
      run: () => void pair(),
    };
  } else if (state === "locked") {
    primary = { label: "Unlock your iPhone", disabled: true, run: () => undefined };
  } else if (device.willEncrypt) {
    primary = {
      label: "Disable encryption & continue",
      disabled: action !== null,
      run: () => {
        trackEvent("disable_encryption_clicked", { deviceName: name });
        setPwOpen(true);
        showToast("Your iPhone is asking for a backup password. Enter it to continue.", { tone: "warn", duration: 6000 });
      },
    };
  } else {
    primary = {
      label: action === "checking" ? "Checking disk…" : action === "starting" ? "Starting…" : `Connect ${name}`,
      disabled: action !== null,
      run: () => void connect(),
    };
  }
  const stateWord = state === "ready" ? "CONNECTED" : state === "needs_pairing" ? "NEEDS PAIRING" : state === "locked" ? "DEVICE LOCKED" : "";

  return (
    <div className="page">
      <header className="page-header">
        <h1 className="heading">Device found</h1>
        <div className="row gap">
          <button type="button" className="btn" disabled={rescanning} onClick={() => void rescan()}>
            {rescanning ? "Rescanning…" : "Rescan"}
          </button>
          <MacChoiceButton source="device_detected" />
        </div>
      </header>

      {!bannerDismissed && (
        <div className="notice notice-hint banner">
          <div>
            <strong>Using iCloud for Messages or Photos?</strong>{" "}
            Turn off iCloud sync for Messages and Photos in your iPhone Settings, and wait for them to download — otherwise some content will be
            missing.{" "}
            <button
              type="button"
              className="link-btn"
              onClick={() => {
                trackEvent("help_opened", { source: "icloud_banner" });
                navigate(`${ROUTES.help}#icloud-messages`);
              }}
            >
              Show me how
            </button>
          </div>
          <button type="button" className="btn btn-small" onClick={() => setBannerDismissed(true)}>
            Got it
          </button>
        </div>
      )}
      {device.willEncrypt && (
        <div className="notice notice-warning banner">
          <div>
            <strong>Your iPhone is asking for a backup password</strong> Enter the iOS backup password below so Quillmark can read your messages.
            The prompt closes itself after 90 seconds if untouched.
          </div>
        </div>
      )}

      <div className="card device-card">
        <div className="phone-pic" aria-hidden="true">
          {initials(name)}
        </div>
        <div className="device-main">
          <h2 className="heading">
            {name} {device.willEncrypt && <span className="chip chip-mauve">Encryption enabled</span>}
          </h2>
          <p className="caption">
            {["● " + stateWord, device.ios ? `iOS ${String(device.ios).toUpperCase()}` : null, device.productType ? modelName(device.productType) : null]
              .filter((part) => part !== null)
              .join(" · ")}
          </p>
          <button type="button" className="btn btn-primary" data-tour="device-primary" disabled={primary.disabled} onClick={primary.run}>
            {primary.label}
          </button>
        </div>
      </div>
      {failure && (
        <p className="field-error" role="alert">
          {failure}
        </p>
      )}
      {panel && (
        <div className="notice notice-warning">
          <strong>Disk space may run short</strong>
          <p>{diskPanelText(name, panel.need, panel.free, panel.folder)}</p>
        </div>
      )}

      <div className="card">
        <p className="eyebrow">DEVICE DETAILS</p>
        <dl className="details">
          <dt>Model</dt>
          <dd>{modelName(device.productType)}</dd>
          <dt>iOS</dt>
          <dd>{device.ios ? device.ios + (device.buildVersion ? ` (${device.buildVersion})` : "") : "—"}</dd>
          <dt>UDID</dt>
          <dd className="mono">{device.udid}</dd>
          <dt>Paired</dt>
          <dd>{device.paired ? "yes" : "no"}</dd>
        </dl>
        {stale && <p className="warn-text">{`Pairing record looks stale${stale.reason ? ` (${stale.reason})` : ""}. Re-pair to continue safely.`}</p>}
      </div>

      {pwOpen && (
        <EncryptionPasswordModal
          udid={device.udid}
          onClose={() => setPwOpen(false)}
          onSuccess={() => {
            setPwOpen(false);
            void connect();
          }}
        />
      )}
    </div>
  );
}
