// The texts users see for the failure texts a sync run reports.

/** The native side's text for a run whose phone backup folder is gone. */
export const BACKUP_MISSING_NATIVE = "no longer on this computer";

export const BACKUP_MISSING_TEXT = "This iPhone backup isn’t on this computer anymore. Take a new backup of your iPhone, then sync again.";
export const DISK_FULL_TEXT = "This computer ran out of free disk space. Free up space, then sync again — nothing was lost.";

/** A source whose phone backup folder was gone when it ran. */
export function isBackupMissingText(error: string | null | undefined): boolean {
  return (error ?? "").toLowerCase().includes(BACKUP_MISSING_NATIVE);
}

/** The error a run's record keeps for a source the program never saw end (it closed or stopped). */
export function isInterruptedText(error: string | null | undefined): boolean {
  return (error ?? "").trim().toLowerCase() === "interrupted";
}

/** The friendly text of a source's failure; the noun is "messages", or "photos" for photos. */
export function friendlySyncError(error: string | null | undefined, noun: "messages" | "photos" = "messages"): string {
  const t = (error ?? "").toLowerCase();
  const has = (...words: string[]) => words.some((w) => t.includes(w));
  if (isBackupMissingText(t)) return BACKUP_MISSING_TEXT;
  // A full disk is said as such, whichever step met it first (a copy, a database, a file).
  if (has("ran out of free disk space", "no space left", "disk is full", "disk full", "enospc")) return DISK_FULL_TEXT;
  if (isInterruptedText(t)) return "Interrupted — Quillmark closed before this finished. What reached your archive before then is counted here.";
  if (has("locked", "database is busy", "busy"))
    return "Your backup was still in use, so we couldn’t read it. Keep your iPhone unlocked and connected, then try again.";
  if (has("parse", "corrupt", "could not read", "couldn’t read", "couldn't read", "no such table", "malformed"))
    return `We couldn’t read your ${noun} from this backup. The backup may not have finished — reconnect your iPhone, let it back up again, then retry.`;
  if (has("timed out", "timeout", "connection", "network", "dns", "offline"))
    return "We couldn’t reach the server. Check your internet connection and try again.";
  if (has("rejected", "unexpected response", "http", "500", "502", "503", "server"))
    return "The server couldn’t accept the upload right now. This is usually temporary — please try again in a moment.";
  return "This didn’t finish because of an unexpected problem. Anything already synced is safe — please try again.";
}
