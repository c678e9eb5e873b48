// The texts users see for the failure texts a sync run reports.

/** The native side's text for a run whose phone backup folder is gone. */
export const BACKUP_MISSING_NATIVE = "no longer on this computer";

export const BACKUP_MISSING_TEXT = "This iPhone backup isn’t on this computer anymore. Take a new backup of your iPhone, then sync again.";
export const DISK_FULL_TEXT = "This computer ran out of free disk space. Free up space, then sync again — nothing was lost.";

/** A source whose phone backup folder was gone when it ran. */
export function isBackupMissingText(error: string | null | undefined): boolean {
  return (error ?? "").toLowerCase().includes(BACKUP_MISSING_NATIVE);
}

export const MANIFEST_UNREADABLE_TEXT =
  "Quillmark can’t read this backup’s file list (Manifest.db): it is damaged, or it isn’t a plain file. Take a new backup of your iPhone, then sync again.";

/** A source whose backup is there but whose Manifest.db could not be opened (refused, damaged, empty). */
export function isManifestUnreadableText(error: string | null | undefined): boolean {
  return (error ?? "").toLowerCase().includes("manifest.db");
}

/** Whether a new backup is the way on: the folder is gone, or its file list cannot be read. */
export function needsNewBackup(error: string | null | undefined): boolean {
  return isBackupMissingText(error) || isManifestUnreadableText(error);
}

export const SESSION_ENDED_TEXT = "Your sign-in ended during this sync, so it stopped. Sign in again, then sync again — anything already synced is safe.";
export const ACCOUNT_CHANGED_TEXT =
  "Another account was signed in during this sync, so it stopped to keep the two accounts apart. Sign in with this account again, then sync again — anything already synced is safe.";

// The readers' own words for a store they refuse as too old to read.
const TOO_OLD_MESSAGES = "unsupported messages store";
const TOO_OLD_PHOTOS = "unsupported photos library schema";

/** Whether a failure text is a store refused as too old to read. */
export function isTooOldText(error: string | null | undefined): boolean {
  const t = (error ?? "").toLowerCase();
  return t.includes(TOO_OLD_MESSAGES) || t.includes(TOO_OLD_PHOTOS);
}

/**
 * What the person reads about a store too old to read: which one (the reader's text names
 * it), why, and what can be done.
 */
export function tooOldText(error: string | null | undefined): string {
  const t = (error ?? "").toLowerCase();
  if (t.includes(TOO_OLD_PHOTOS))
    return "This backup’s photo library was made by iOS 13 or older, which Quillmark can’t read, so its photos can’t be synced. Update the iPhone to iOS 14 or later, take a new backup, then sync again.";
  if (t.includes("chat.db"))
    return "The Messages store on this Mac is older than macOS 10.12, which Quillmark can’t read, so its iMessages can’t be synced. Update macOS and open Messages once, then come back.";
  return "This backup’s messages were saved by iOS 9 or older, which Quillmark can’t read, so its iMessages can’t be synced. A backup of an iPhone on iOS 10 or later can be synced.";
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
  if (isManifestUnreadableText(t)) return MANIFEST_UNREADABLE_TEXT;
  // A sign-in that ended, or another account signed in, stops the run: no retry mends it.
  if (has("session has expired", "signed out during the sync", "no active session")) return SESSION_ENDED_TEXT;
  if (has("account changed during the sync")) return ACCOUNT_CHANGED_TEXT;
  if (isTooOldText(t)) return tooOldText(t);
  // The check for files of a backup refused one: it is there, but not as a plain file.
  if (has("it is a link", "not a regular file", "outside the folder it belongs to"))
    return `Quillmark won’t read your ${noun} from this backup: a file they’re kept in is a link or a special file, not a plain file. Take a new backup of your iPhone, then sync again.`;
  // A full disk is said as such, whichever step met it first (a copy, a database, a file).
  if (has("ran out of free disk space", "no space left", "disk is full", "disk full", "enospc")) return DISK_FULL_TEXT;
  if (isInterruptedText(t)) return "Interrupted — Quillmark closed before this finished. What reached your archive before then is counted here.";
  if (has("locked", "database is busy", "busy"))
    return "Your backup was still in use, so we couldn’t read it. Keep your iPhone unlocked and connected, then try again.";
  if (has("parse", "corrupt", "could not read", "couldn’t read", "couldn't read", "no such table", "malformed", "damaged or unreadable"))
    return `We couldn’t read your ${noun} from this backup. The backup may not have finished — reconnect your iPhone, let it back up again, then retry.`;
  if (has("timed out", "timeout", "connection", "network", "dns", "offline"))
    return "We couldn’t reach the server. Check your internet connection and try again.";
  if (has("rejected", "unexpected response", "http", "500", "502", "503", "server"))
    return "The server couldn’t accept the upload right now. This is usually temporary — please try again in a moment.";
  return "This didn’t finish because of an unexpected problem. Anything already synced is safe — please try again.";
}
