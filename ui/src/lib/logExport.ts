// The support-bundle export shared by the settings dialog and the help page.
import { inShell, shell } from "../bridge";
import { callCommand } from "./commands";
import { errorText } from "./errors";
import { isNoDialog, NO_DIALOG_EXPORT_TEXT } from "./noDialog";
import { logExportFileName } from "./text";
import { showToast } from "./toasts";
import { uiLog } from "./uiLog";

export async function exportLogs(component: string, now: Date = new Date()): Promise<void> {
  const T = { target: "frontend::ui", component };
  try {
    const args: Record<string, unknown> = {};
    if (inShell()) {
      const dest = await shell.dialog.save({
        defaultPath: logExportFileName(now),
        filters: [{ name: "Zip", extensions: ["zip"] }],
      });
      if (dest === null) return;
      args.destinationPath = dest;
    }
    const written = await callCommand("export_logs", args);
    showToast(`Exported logs to ${written}`, {
      tone: "success",
      duration: 8000,
      action: {
        label: "Show in folder",
        onClick: () => {
          shell.opener.reveal(written).catch((e) => uiLog.warn("revealItemInDir failed", { ...T, error: e }));
        },
      },
    });
  } catch (e) {
    uiLog.warn("export_logs failed", { ...T, error: e });
    showToast(isNoDialog(e) ? NO_DIALOG_EXPORT_TEXT : errorText(e, "Could not export logs — check disk space and permissions."), { tone: "error", duration: 8000 });
  }
}
