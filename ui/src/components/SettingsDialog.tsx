import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { shell } from "../bridge";
import { Modal } from "./bits";
import { callCommand, commands, type ExistingBackupRef } from "../lib/commands";
import { errorText } from "../lib/errors";
import { exportLogs } from "../lib/logExport";
import { isNoDialog, NO_DIALOG_FOLDER_TEXT } from "../lib/noDialog";
import { ROUTES } from "../lib/routes";
import { stripBackupDirPrefix } from "../lib/text";
import { showToast } from "../lib/toasts";
import { trackEvent } from "../lib/analytics";
import { uiLog } from "../lib/uiLog";
import { useBackup } from "../context/BackupContext";

const T = { target: "frontend::ui", component: "SettingsModal" };

export interface CopiesState {
  loading: boolean;
  items: ExistingBackupRef[];
  error: string | null;
  reload: () => void;
}

function formatTaken(takenAt: string): string {
  const d = new Date(takenAt);
  if (Number.isNaN(d.getTime())) return takenAt;
  return d.toLocaleString("en-US", { month: "short", day: "numeric", year: "numeric", hour: "numeric", minute: "2-digit" });
}

export function SettingsDialog({ onClose, copies }: { onClose: () => void; copies: CopiesState }) {
  const [folder, setFolder] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [opening, setOpening] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const alive = useRef(true);
  const navigate = useNavigate();
  const backup = useBackup();

  useEffect(() => {
    alive.current = true;
    setError(null);
    callCommand("get_backup_dir")
      .then((d) => alive.current && setFolder(d))
      .catch((e) => uiLog.warn("get_backup_dir failed", { ...T, error: e }));
    copies.reload();
    return () => {
      alive.current = false;
    };
    // Opening the dialog is the trigger; the copies loader is stable.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const change = async () => {
    let picked: string | null;
    try {
      picked = await shell.dialog.openFolder({ title: "Choose a folder for your archive", defaultPath: folder ?? undefined });
    } catch (e) {
      uiLog.warn("folder picker failed", { ...T, error: e });
      if (alive.current) setError(isNoDialog(e) ? NO_DIALOG_FOLDER_TEXT : errorText(e, "Could not open the folder picker."));
      return;
    }
    if (picked === null) return;
    setSaving(true);
    try {
      await callCommand("set_backup_dir", { path: picked });
      if (alive.current) {
        setFolder(picked);
        setError(null);
      }
    } catch (e) {
      uiLog.warn("set_backup_dir failed", { ...T, error: e });
      if (alive.current) setError(stripBackupDirPrefix(errorText(e, "Could not save that path.")));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const restoreDefault = async () => {
    setSaving(true);
    try {
      await callCommand("set_backup_dir", { path: "" });
      const d = await callCommand("get_backup_dir");
      if (alive.current) {
        setFolder(d);
        setError(null);
      }
    } catch (e) {
      uiLog.warn("reset backup_dir failed", { ...T, error: e });
      if (alive.current) setError(stripBackupDirPrefix(errorText(e, "Could not reset to default.")));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const open = async (c: ExistingBackupRef) => {
    if (opening) return;
    setOpening(c.backupPath);
    trackEvent("use_existing_backup_clicked", { source: "sidebar", udid: c.udid, deviceName: c.deviceName });
    try {
      await commands.validateExistingBackup(c.backupPath);
      backup.useExistingBackup(c.backupPath);
      onClose();
      navigate(ROUTES.selective);
    } catch (e) {
      uiLog.warn("validate_existing_backup rejected sidebar pick", { ...T, error: e });
      showToast("That folder doesn't look like an iOS backup anymore. It may have been moved or deleted outside Quillmark.", {
        tone: "error",
        duration: 7000,
      });
      copies.reload();
    } finally {
      if (alive.current) setOpening(null);
    }
  };

  const removeCopy = async (c: ExistingBackupRef) => {
    setRemoving(c.backupPath);
    trackEvent("delete_backup_clicked", { udid: c.udid, deviceName: c.deviceName });
    try {
      await commands.deleteBackup(c.backupPath);
      showToast(`Removed the local copy from ${c.deviceName || c.udid}. Your Harborvale archive is unaffected.`, {
        tone: "success",
        duration: 4500,
      });
      copies.reload();
    } catch (e) {
      uiLog.error("delete backup failed", { ...T, error: e });
      showToast(errorText(e, "Failed to delete backup."), { tone: "error", duration: 6000 });
    } finally {
      if (alive.current) setRemoving(null);
    }
  };

  const done = () => {
    onClose();
    copies.reload();
  };

  const showCopies = copies.items.length > 0 || copies.error !== null;

  return (
    <Modal onClose={onClose} label="Settings" className="settings-dialog">
      <h2 className="heading">Settings</h2>
      <p className="muted">Choose where Quillmark saves your iPhone backups.</p>

      <section className="settings-section">
        <p className="eyebrow">BACKUP FOLDER</p>
        <p className="muted small">Backups stay here. Only the chats you choose are uploaded to Harborvale.</p>
        <div className="folder-row">
          <code className="folder-path" data-testid="backup-folder">
            {folder ?? "(loading…)"}
          </code>
          <button type="button" className="btn" disabled={saving} onClick={() => void change()}>
            Change…
          </button>
        </div>
        <button type="button" className="link-btn" disabled={saving} onClick={() => void restoreDefault()}>
          Restore Default Archive Location
        </button>
        <p className="muted small">You can change this anytime. Backups already saved stay where they are.</p>
        {error && (
          <p className="field-error" role="alert">
            {error}
          </p>
        )}
      </section>

      {copies.loading && copies.items.length === 0 && !copies.error && <p className="muted small">Loading…</p>}
      {showCopies && (
        <section className="settings-section">
          <p className="eyebrow">PHONE COPIES ON THIS COMPUTER</p>
          <p className="muted small">
            Copies of your iPhone kept in the folder above. Open one to choose more threads to braid, or remove one to free up space on this
            computer.
          </p>
          {copies.error && (
            <p className="field-error">
              {copies.error}{" "}
              <button type="button" className="link-btn" title="Click to retry" onClick={copies.reload}>
                RETRY
              </button>
            </p>
          )}
          <ul className="copies">
            {copies.items.map((c) => (
              <li key={c.backupPath} className="copy-row">
                <button
                  type="button"
                  className="copy-open"
                  title={`Open this copy and choose what to braid · ${c.backupPath}`}
                  disabled={opening !== null}
                  onClick={() => void open(c)}
                >
                  <span className="copy-name">{c.deviceName || c.udid}</span>
                  <span className="caption">{formatTaken(c.takenAt)}</span>
                </button>
                <button
                  type="button"
                  className="btn btn-small"
                  title="Remove this copy from your computer"
                  aria-label={`Remove the copy from ${c.deviceName || c.udid}`}
                  disabled={removing === c.backupPath}
                  onClick={() => void removeCopy(c)}
                >
                  {removing === c.backupPath ? "Removing…" : "Remove"}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      <section className="settings-section">
        <p className="eyebrow">Having trouble?</p>
        <p className="muted small">Save a file of what Quillmark has been doing for the last 7 days, so support can look into it with you.</p>
        <button
          type="button"
          className="btn"
          disabled={exporting}
          onClick={async () => {
            trackEvent("export_logs_clicked", { source: "settings_modal" });
            setExporting(true);
            await exportLogs("SettingsModal");
            if (alive.current) setExporting(false);
          }}
        >
          {exporting ? "Exporting…" : "Export logs"}
        </button>
      </section>

      <div className="row end">
        <button type="button" className="btn btn-primary" onClick={done}>
          Done
        </button>
      </div>
    </Modal>
  );
}
