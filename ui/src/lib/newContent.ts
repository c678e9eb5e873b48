// The "what is new" summary shown after a backup, before the chooser.
import { n } from "./syncTypes";

export interface SourceCounts {
  total: number;
  new: number;
  totalMedia: number;
  newMedia: number;
}

/** Sources whose store is too old to read, each with the reader's refusal. */
export type TooOld = Partial<Record<"imessage" | "whatsapp" | "gallery", string>>;

export interface BackupCounts {
  imessage: SourceCounts | null;
  whatsapp: SourceCounts | null;
  tooOld?: TooOld;
}

export interface NewContentCounts {
  imessageMessages?: number;
  imessageMedia?: number;
  whatsappMessages?: number;
  whatsappMedia?: number;
  photos?: number;
}

export interface GalleryBreakdown {
  device: number;
  icloud: number;
  alreadySynced: number;
  total: number;
}

export interface Available {
  imessage: boolean;
  whatsapp: boolean;
  gallery: boolean;
  macMessages: boolean;
  tooOld?: TooOld;
}

export type SummaryState = "new" | "all_braided" | "nothing_found" | "unknown";

export interface SummaryInput {
  counts: BackupCounts | null;
  newContent: NewContentCounts | null;
  breakdown: GalleryBreakdown | null;
  retryCount: number;
  available: Available | null;
  profile: "loading" | "loaded" | "failed";
  counting: boolean;
}

export interface SummaryFigures {
  state: SummaryState;
  imessageNew: number;
  whatsappNew: number;
  attachmentsNew: number;
  photosNew: number;
  total: number;
  alreadyBraided: number;
}

/** Counts per source with "new" replaced by the new-content counts when those arrived. */
export function mergedCounts(counts: BackupCounts | null, nc: NewContentCounts | null): BackupCounts {
  const one = (c: SourceCounts | null | undefined, msgs?: number, media?: number): SourceCounts | null => {
    if (!c) return null;
    return {
      total: n(c.total),
      totalMedia: n(c.totalMedia),
      new: nc && typeof msgs === "number" ? msgs : n(c.new),
      newMedia: nc && typeof media === "number" ? media : n(c.newMedia),
    };
  };
  return {
    imessage: one(counts?.imessage, nc?.imessageMessages, nc?.imessageMedia),
    whatsapp: one(counts?.whatsapp, nc?.whatsappMessages, nc?.whatsappMedia),
  };
}

export function summarise(i: SummaryInput): SummaryFigures {
  const c = mergedCounts(i.counts, i.newContent);
  const loaded = i.profile === "loaded";
  const b = i.breakdown;
  let photosNew = 0;
  if (typeof i.newContent?.photos === "number") photosNew = i.newContent.photos;
  else if (loaded && b) photosNew = Math.max(0, n(b.device) - (n(b.alreadySynced) + i.retryCount));
  const imessageNew = c.imessage?.new ?? 0;
  const whatsappNew = c.whatsapp?.new ?? 0;
  const attachmentsNew = (c.imessage?.newMedia ?? 0) + (c.whatsapp?.newMedia ?? 0);
  const total = imessageNew + whatsappNew + attachmentsNew + photosNew;
  const already =
    [c.imessage, c.whatsapp].reduce((a, s) => a + (s ? Math.max(0, s.total + s.totalMedia - s.new - s.newMedia) : 0), 0) +
    (loaded && b ? n(b.alreadySynced) : 0);
  let state: SummaryState;
  const av = i.available;
  const anything =
    av?.imessage === true ||
    av?.whatsapp === true ||
    (av?.gallery === true && loaded) ||
    (c.imessage?.total ?? 0) > 0 ||
    (c.whatsapp?.total ?? 0) > 0 ||
    n(b?.total) > 0;
  if (i.profile === "failed") state = "unknown";
  else if (i.counting || total > 0) state = "new";
  else if (anything) state = "all_braided";
  else state = "nothing_found";
  return { state, imessageNew, whatsappNew, attachmentsNew, photosNew, total, alreadyBraided: already };
}

/** "12 min" from a minute on, else "45 sec" (at least 1). */
export function durationLabel(seconds: number): string {
  if (seconds >= 60) return `${Math.round(seconds / 60)} min`;
  return `${Math.max(1, Math.round(seconds))} sec`;
}
