// The phases a source's run passes through, and how far along it is.
import type { SourceKey } from "./syncTypes";

export interface PhaseInfo {
  key: string;
  label: string;
  subtitle: string;
}

const RETRY: PhaseInfo = { key: "retrying_failed", label: "Trying again", subtitle: "Re-sending anything that didn’t go" };
const BACKFILL: PhaseInfo = { key: "backfill_messages", label: "Adding older messages", subtitle: "Going back through your history" };

const PHASES: Record<SourceKey, PhaseInfo[]> = {
  imessage: [
    { key: "parsing_messages", label: "Reading your chats", subtitle: "Finding your messages and contacts" },
    { key: "processing_images", label: "Preparing photos", subtitle: "Getting photos ready to upload" },
    { key: "uploading_messages", label: "Uploading messages", subtitle: "Sending your messages" },
    BACKFILL,
    { key: "uploading_attachments", label: "Uploading photos", subtitle: "Sending photos and files" },
    RETRY,
  ],
  whatsapp: [
    { key: "processing_media", label: "Preparing photos", subtitle: "Getting photos ready to upload" },
    { key: "uploading_messages", label: "Uploading messages", subtitle: "Sending your WhatsApp chats" },
    { key: "uploading_media", label: "Uploading photos", subtitle: "Sending photos and files" },
    BACKFILL,
    RETRY,
  ],
  gallery: [
    { key: "reading_library", label: "Reading your photos", subtitle: "Finding the photos you picked" },
    { key: "resolving_files", label: "Finding photo files", subtitle: "Locating each photo in the backup" },
    { key: "processing_images", label: "Preparing photos", subtitle: "Getting photos ready to upload" },
    { key: "uploading_batches", label: "Uploading photos", subtitle: "Sending your photos" },
    RETRY,
  ],
};

export const END_TEXTS: Record<SourceKey, { complete: string; failed: string }> = {
  imessage: { complete: "iMessage is done", failed: "iMessage didn’t finish" },
  whatsapp: { complete: "WhatsApp is done", failed: "WhatsApp didn’t finish" },
  gallery: { complete: "Photos are done", failed: "Photos didn’t finish" },
};
export const END_SUBTITLES = { complete: "Everything is uploaded", failed: "See the message below" };

/** The phases shown for a source; outside a backfill the backfill phase is left out. */
export function phasesOf(source: SourceKey, backfill: boolean): PhaseInfo[] {
  return PHASES[source].filter((p) => backfill || p.key !== "backfill_messages");
}

export interface PhaseProgress {
  phase: string | null;
  done: number;
  total: number;
}

const fraction = (done: number, total: number) => (total > 0 ? Math.min(1, Math.max(0, done / total)) : 0);

/** 100 when complete; else how far through its phase list, at most 99. */
export function sourcePercent(p: PhaseProgress, phases: PhaseInfo[], complete: boolean): number {
  if (complete) return 100;
  const i = phases.findIndex((x) => x.key === p.phase);
  if (p.phase === null || i === -1) return 0;
  return Math.min(99, Math.floor(((i + fraction(p.done, p.total)) / phases.length) * 100));
}

/** The average over the requested sources, at most 99 until the run finished cleanly. */
export function overallPercent(percents: number[], allCompleteClean: boolean): number {
  if (allCompleteClean) return 100;
  if (percents.length === 0) return 0;
  return Math.min(99, Math.floor(percents.reduce((a, b) => a + b, 0) / percents.length));
}

/** A phase's own bar: "100%" for finished phases, the current one's share, "—" for later ones. */
export function phaseBars(p: PhaseProgress, phases: PhaseInfo[], complete: boolean): string[] {
  const i = phases.findIndex((x) => x.key === p.phase);
  return phases.map((_, k) => {
    if (complete || (i !== -1 && k < i)) return "100%";
    if (k === i) return `${Math.floor(fraction(p.done, p.total) * 100)}%`;
    return "—";
  });
}

/**
 * Keeps a number from going down while a run goes on: a later event that reports a
 * smaller fraction (a new phase with a fresh total, say) does not move it back.
 */
export function ratchet(previous: number, next: number): number {
  return Math.max(previous, next);
}
