// Small text helpers shared by several screens.

/** One word: its first two letters; several: first letters of the first and last word. */
export function initials(text: string | null | undefined): string {
  const words = (text ?? "").trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "—";
  if (words.length === 1) return Array.from(words[0]).slice(0, 2).join("").toUpperCase();
  return (Array.from(words[0])[0] + Array.from(words[words.length - 1])[0]).toUpperCase();
}

const GIB = 1024 ** 3;
/** Bytes as gibibytes with one decimal, e.g. "12.5 GB". */
export function gb(bytes: number): string {
  return `${(bytes / GIB).toFixed(1)} GB`;
}

/** Strips the "backup_dir:" prefix the backup-folder checks put on their messages. */
export function stripBackupDirPrefix(message: string): string {
  return message.replace(/^backup_dir:\s*/, "");
}

/** "Quillmark-Logs-20250301T093000Z.zip" for the given moment, in UTC. */
export function logExportFileName(now: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  const stamp =
    `${now.getUTCFullYear()}${p(now.getUTCMonth() + 1)}${p(now.getUTCDate())}` +
    `T${p(now.getUTCHours())}${p(now.getUTCMinutes())}${p(now.getUTCSeconds())}Z`;
  return `Quillmark-Logs-${stamp}.zip`;
}
