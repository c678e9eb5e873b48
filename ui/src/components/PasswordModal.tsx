import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { Modal } from "./bits";
import { callCommand } from "../lib/commands";
import { errorText } from "../lib/errors";
import { ROUTES } from "../lib/routes";
import { showToast } from "../lib/toasts";
import { uiLog } from "../lib/uiLog";

export const PASSWORD_PROMPT_SECONDS = 120;

export function isIncorrectPassword(text: string): boolean {
  const t = text.toLowerCase();
  return (t.includes("password") && (t.includes("incorrect") || t.includes("wrong") || t.includes("invalid"))) || text.includes("EncryptedBackupPasswordRequired");
}

export function formatCountdown(s: number): string {
  const m = Math.floor(s / 60);
  return `${m}:${String(s % 60).padStart(2, "0")}`;
}

/** Turns backup encryption off with the user's password; the password lives only here. */
export function EncryptionPasswordModal({ udid, onClose, onSuccess }: { udid: string; onClose: () => void; onSuccess: () => void }) {
  const [password, setPassword] = useState("");
  const [left, setLeft] = useState(PASSWORD_PROMPT_SECONDS);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const navigate = useNavigate();

  useEffect(() => {
    if (busy) return;
    const t = setInterval(() => setLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearInterval(t);
  }, [busy]);

  useEffect(() => {
    if (left > 0) return;
    showToast("Password not entered in time. Returned to discovery — try again when ready.", { tone: "warn", duration: 4500 });
    onClose();
    navigate(ROUTES.discovery);
  }, [left, onClose, navigate]);

  const submit = async () => {
    if (password === "" || busy) return;
    setBusy(true);
    setError(null);
    try {
      await callCommand("disable_encryption", { udid, password });
      try {
        await callCommand("clean_encrypted_backup", { udid });
      } catch (e) {
        uiLog.warn("clean_encrypted_backup failed (continuing)", { target: "frontend::backup", component: "EncryptionPasswordModal", error: e });
      }
      showToast("iPhone reconfigured. Retrying backup…", { tone: "info", duration: 3000 });
      setPassword("");
      setLeft(PASSWORD_PROMPT_SECONDS);
      setBusy(false);
      onSuccess();
    } catch (e) {
      let text = errorText(e, "Could not disable encryption. Please try again.");
      if (isIncorrectPassword(text)) {
        text = "Incorrect password. Please try again.";
        setPassword("");
      }
      setError(text);
      setLeft(PASSWORD_PROMPT_SECONDS);
      setBusy(false);
    }
  };

  return (
    <Modal onClose={onClose} label="Disable backup encryption">
      <h2 className="heading">Disable backup encryption</h2>
      <p>
        Enter the password you use to encrypt your iPhone backups. We'll turn encryption off on your iPhone so Quillmark can read the messages.
        You can turn it back on in iOS Settings at any time.
      </p>
      <p className="muted small">
        Forgot the password? It's the one set in iOS Settings → Face ID &amp; Passcode → Encrypted Backup on your iPhone. Apple does not have a
        recovery option; if you've lost it, the only way to clear it is to reset all settings on the iPhone and start over.
      </p>
      <p className="caption" title="Time remaining before this prompt closes">
        <span className={left <= 15 ? "warn-text" : ""}>{formatCountdown(left)}</span>
      </p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="field">
          <span className="label">iPhone backup password</span>
          <input type="password" autoFocus autoComplete="off" value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        {error && (
          <p className="field-error" role="alert">
            {error}
          </p>
        )}
        <p className="muted small">Your password is used only to disable encryption on your iPhone. It is not stored, logged, or sent anywhere.</p>
        <div className="row gap end">
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy || password === ""}>
            {busy ? "Disabling…" : "Disable & continue"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
