// How a backup failure is classed and worded, and the stages of a running backup.

export type ErrorClass = "password" | "locked" | "phoneFull" | "computerFull" | "other";

export interface BackupError {
  errorCode: string;
  detail?: string | null;
  isRetryable?: boolean;
}

const PASSWORD_CODES = ["EncryptedBackupPasswordRequired", "BackupEncryptionRequired", "PasswordRequired", "BackupPasswordRequired", "EncryptedBackup"];
const PASSWORD_RES = [/password.*required/i, /encrypted.*backup/i, /encryption.*required/i, /enter.*backup.*password/i, /will.?encrypt/i];
const LOCKED_RES = [/device.{0,4}lock/i, /MBErrorDomain.?\/?208/i, /errorcode["']?\s*:\s*208/i];
const PHONE_FULL_RES = [/mberrordomain\/105/i, /free (disk )?space on (the )?device/i];
const COMPUTER_FULL_CODES = ["DiskFull", "NoSpaceLeft", "OutOfDiskSpace"];
const COMPUTER_FULL_RES = [/no space left on device/i, /disk.{0,4}full/i, /insufficient.{0,12}disk/i, /enospc/i, /notenoughdiskspace/i];

function matches(res: RegExp[], err: BackupError): boolean {
  const hay = [err.errorCode ?? "", err.detail ?? ""];
  return res.some((re) => hay.some((h) => re.test(h)));
}

/** Tested in order: password first, then locked, phone full, computer full. */
export function classifyBackupError(err: BackupError): ErrorClass {
  if (PASSWORD_CODES.includes(err.errorCode) || matches(PASSWORD_RES, err)) return "password";
  if (err.errorCode === "DeviceLocked" || matches(LOCKED_RES, err)) return "locked";
  if (err.errorCode === "DeviceStorageFull" || matches(PHONE_FULL_RES, err)) return "phoneFull";
  if (COMPUTER_FULL_CODES.includes(err.errorCode) || matches(COMPUTER_FULL_RES, err)) return "computerFull";
  return "other";
}

export interface ErrorTexts {
  header: string;
  subtitle: string;
  heading: string;
  body: string;
}

// The step after a failure: the screen's own "Try again" when it offers one, else the
// way there that it always has ("Back to device", then the backup again).
function nextStep(canRetry: boolean) {
  return {
    tap: canRetry ? "tap Try again" : "choose Back to device and start the backup again",
    Tap: canRetry ? "Tap Try again" : "Choose Back to device and start the backup again",
    tapping: canRetry ? "tapping Try again" : "starting the backup again from Back to device",
  };
}

function fixedTexts(cls: Exclude<ErrorClass, "other">, canRetry: boolean): ErrorTexts {
  const step = nextStep(canRetry);
  switch (cls) {
    case "password":
      return {
        header: "Password required",
        subtitle: "Your iPhone needs the backup password before we can continue.",
        heading: "Your iPhone is asking for a backup password",
        body: "Enter the password you set when you turned on encrypted backups in iOS, and we'll continue.",
      };
    case "locked":
      return {
        header: "iPhone is locked",
        subtitle: "Unlock your iPhone before we can read the backup.",
        heading: "Your iPhone is locked",
        body: `Unlock your iPhone (and tap Trust This Computer if it asks), then ${step.tap}. iOS won't let us read the backup until the screen is unlocked.`,
      };
    case "phoneFull":
      return {
        header: "Not enough space on your iPhone",
        subtitle: "Your iPhone needs working room to prepare the backup.",
        heading: "Not enough free space to finish",
        body: `Your iPhone is too full to prepare a backup. Free up a few GB on the iPhone by deleting unused apps, photos, or videos, then ${step.tap}.`,
      };
    case "computerFull":
      return {
        header: "Not enough space on this computer",
        subtitle: "The backup folder ran out of room.",
        heading: "Not enough free space to finish",
        body: `This computer ran out of free space for the backup. Free up disk space (or choose a different backup folder in Settings), then ${step.tap}.`,
      };
  }
}

/** "ConnectionTerminated" → "Connection terminated". */
export function codeToSentence(code: string): string {
  const spaced = code.replace(/([a-z])([A-Z])/g, "$1 $2");
  if (spaced === "") return spaced;
  return spaced.charAt(0).toUpperCase() + spaced.slice(1).toLowerCase();
}

const ERRNO_PREFIX = /^(\[\s*(WinError|Errno)\s*\d+\s*\]\s*|\(\s*os error\s*\d+\s*\)\s*)/;
const BARE_EXCEPTION = /^[A-Z][A-Za-z0-9]*(Error|Exception)$/;
// The program's own parts are not the person's business: a text about them is told as
// a backup that stopped.
const OWN_PARTS = /sidecar/i;

/**
 * The body of a failure of the "other" class. `canRetry`: the screen offers "Try again";
 * without it the text leads to the step the screen does have.
 */
export function friendlyOtherText(err: BackupError, canRetry = true): string {
  const step = nextStep(canRetry);
  const sideways = `Something went sideways during the backup. Try reconnecting your iPhone and ${step.tapping} — your previous progress is safe.`;
  const code = (err.errorCode ?? "").toLowerCase();
  if (code.includes("connectionterminated"))
    return `Your iPhone disconnected partway through the backup. Plug it back in, make sure it's unlocked, then ${step.tap}.`;
  if (code.includes("connectiontimeout") || code.includes("timeout"))
    return `Your iPhone took too long to respond. Unlock it, keep it plugged in, and ${step.tap} — we'll pick up where we left off.`;
  if (code.includes("connectionrefused"))
    return `Couldn't open a connection to your iPhone. Unplug the cable, plug it back in, unlock the phone, then ${step.tap}.`;
  if (code.includes("sidecar") && code.includes("exit")) return `Our backup helper closed unexpectedly. ${step.Tap} — this is usually a temporary blip.`;
  const detail = (err.detail ?? "").replace(ERRNO_PREFIX, "").trim();
  if (detail !== "" && !BARE_EXCEPTION.test(detail) && !OWN_PARTS.test(detail)) return detail;
  return sideways;
}

/** The texts of a failure; `canRetry`: the screen offers "Try again". */
export function errorTexts(err: BackupError, canRetry = true): ErrorTexts {
  const cls = classifyBackupError(err);
  if (cls !== "other") return fixedTexts(cls, canRetry);
  const code = err.errorCode ?? "";
  return {
    header: "Backup failed",
    subtitle: "The backup stopped before it finished.",
    heading: code === "Cancelled" ? "Backup cancelled" : OWN_PARTS.test(code) ? "The backup stopped unexpectedly" : codeToSentence(code),
    body: friendlyOtherText(err, canRetry),
  };
}

export interface Stage {
  from: number;
  label: string;
  detail: string;
  lines: string[];
}

export const STAGES: Stage[] = [
  {
    from: 0,
    label: "Connecting to your iPhone",
    detail: "Setting up a secure connection over USB",
    lines: [
      "Reaching out to your iPhone…",
      "A polite knock on your phone's door…",
      "Saying hello in the cable's quiet way…",
      "Letting your iPhone know we mean well…",
      "Tuning the wire between us…",
      "Listening for your phone's reply…",
    ],
  },
  {
    from: 20,
    label: "Confirming trust",
    detail: "Checking that this iPhone is paired with this computer",
    lines: [
      "Showing your phone our credentials…",
      "Looking each other in the eye…",
      "Comparing notes from the last time we met…",
      "Making sure we're who we say we are…",
      "Re-introducing ourselves, just to be safe…",
      "Both signing the same dotted line…",
    ],
  },
  {
    from: 40,
    label: "Copying your messages",
    detail: "Transferring data from your iPhone",
    lines: [
      "Carrying conversations across the cable…",
      "Folding years of words into one folder…",
      "Threading memories through the wire…",
      "Letting every thread come over in its own time…",
      "Your conversations are taking the slow road home…",
      "Hand-carrying each thread across…",
    ],
  },
  {
    from: 70,
    label: "Checking everything copied correctly",
    detail: "Making sure no data is missing",
    lines: [
      "Counting threads, twice over to be sure…",
      "Looking under every cushion for stragglers…",
      "Re-reading the inventory list…",
      "Comparing what we took to what was there…",
      "Verifying every byte arrived in one piece…",
      "Making sure nothing was left behind…",
    ],
  },
  {
    from: 95,
    label: "Almost done",
    detail: "Finishing up your backup",
    lines: [
      "Folding in the last few memories…",
      "Tying off the loose threads…",
      "Sealing the basket gently…",
      "Putting a quiet bow on it…",
      "Closing the book on this chapter…",
      "Saving the final pages…",
    ],
  },
];

export function clampPercent(p: unknown): number {
  const n = typeof p === "number" && Number.isFinite(p) ? p : 0;
  return Math.min(100, Math.max(0, n));
}

/** The index of the last stage whose threshold the percentage has reached. */
export function stageIndex(percent: number): number {
  const p = clampPercent(percent);
  let idx = 0;
  STAGES.forEach((s, i) => {
    if (p >= s.from) idx = i;
  });
  return idx;
}
