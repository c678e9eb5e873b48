// What a button that needs a native dialog says when the program runs without a window
// (headless): no dialog can open, so the person is told why and what still works.

/** The shell's answer to a dialog it cannot open. */
export function isNoDialog(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { code?: unknown }).code === "shell.no_dialog";
}

const WHY = "Quillmark is running without its own window here, so it can’t open a dialog.";

export const NO_DIALOG_FOLDER_TEXT = `${WHY} To choose another folder, open Quillmark in its window on a computer with a display.`;
export const NO_DIALOG_EXPORT_TEXT = `${WHY} To export your logs, open Quillmark in its window on a computer with a display.`;
export const NO_DIALOG_BACKUP_TEXT = `${WHY} Move the backup’s folder into your backup folder (Settings shows where it is), then click Use existing backup again: backups there are found without a dialog.`;
