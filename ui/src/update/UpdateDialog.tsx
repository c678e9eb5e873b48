import { Modal } from "../components/bits";
import type { UpdateController, UpdateState } from "./controller";

export function UpdateDialog({
  state,
  controller,
  version,
  onClose,
}: {
  state: UpdateState;
  controller: UpdateController;
  version: string;
  onClose: () => void;
}) {
  const u = state.update;
  const small = state.checking
    ? "CHECKING FOR UPDATES…"
    : u
      ? `UPDATE AVAILABLE · v${u.version}`
      : state.checkFailed
        ? "COULDN’T CHECK FOR UPDATES"
        : "YOU’RE UP TO DATE";
  const heading = u ? "A new braid." : state.checkFailed && !state.checking ? "Try again later." : "You’re on the latest.";
  const busy = state.downloading || state.installing;
  return (
    <Modal onClose={onClose} label="Updates" className="update-dialog">
      <p className="eyebrow">{small}</p>
      <h2 className="heading">{heading}</h2>
      <p className="muted">{u && u.date ? `Released ${u.date.slice(0, 10)}` : `Current version v${version}`}</p>
      {u?.body && <div className="release-notes">{u.body}</div>}
      {busy && (
        <div className="update-progress">
          <span className="caption">{state.installing ? "Installing…" : `Downloading… ${state.percent}%`}</span>
          <div className="bar">
            <div className="bar-fill" style={{ width: `${state.installing ? 100 : state.percent}%` }} />
          </div>
        </div>
      )}
      <div className="row gap end">
        {busy ? (
          <button type="button" className="btn" disabled={state.installing} onClick={() => controller.cancelDownload()}>
            Cancel
          </button>
        ) : (
          <button type="button" className="btn" onClick={onClose}>
            {u ? "Later" : "Close"}
          </button>
        )}
        {u && (
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void controller.install()}>
            {state.downloading ? "Downloading…" : state.installing ? "Installing…" : "Update now"}
          </button>
        )}
      </div>
    </Modal>
  );
}
