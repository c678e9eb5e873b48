// The results page of a finished run: a card per source, the outcome and the notices.
import { dayOf, longMonthDayYear, parseInstant } from "./dates";
import { plural } from "./format";
import { notSentNotices, notSentOf, notSentTotal } from "./notSent";
import { n, SOURCE_KEYS, SOURCE_LABELS, type SourceKey, type SourceResult, type SyncSummary } from "./syncTypes";
import type { MessagingSummary, PhotoSummary } from "./sourceProgress";

export interface ContextView {
  phase: string | null;
  summary: MessagingSummary | PhotoSummary | null;
}

export interface Card {
  source: SourceKey;
  ran: boolean;
  incomplete: boolean;
  /** An error, a failed run or files waiting for a retry. */
  unfinished: boolean;
  /** What the run read but did not send (the next sync tries it again). */
  notSent: number;
  moved: boolean;
  messages: number;
  chats: number;
  media: number;
  photos: number;
  items: number;
}

const has = (v: unknown) => v !== null && v !== undefined;

export function statsCards(summary: SyncSummary | null, ctx: Record<SourceKey, ContextView>, gallerySynced: number | null): Card[] {
  const keys: SourceKey[] = ["imessage", "whatsapp", "gallery"];
  const shown = keys.filter((k) => (summary ? summary[k]?.attempted === true : ctx[k].phase !== null));
  return shown.map((k) => {
    const r: SourceResult = summary?.[k] ?? {};
    const c = ctx[k];
    const attempted = r.attempted === true;
    const notSent = attempted ? notSentTotal(notSentOf(r)) : 0;
    const unfinished = attempted && ((typeof r.error === "string" && r.error !== "") || r.success !== true || n(r.mediaPendingRetry) > 0);
    const incomplete = unfinished || notSent > 0;
    if (k === "gallery") {
      const ps = c.summary as PhotoSummary | null;
      const photos = has(r.mediaUploaded) ? n(r.mediaUploaded) : has(r.mediaNew) && summary ? n(r.mediaNew) : ps?.photos ?? gallerySynced ?? 0;
      const ran = attempted || c.summary !== null || c.phase !== null;
      return { source: k, ran, incomplete, unfinished, notSent, moved: photos > 0, messages: 0, chats: 0, media: 0, photos, items: ran ? photos : 0 };
    }
    const ms = c.summary as MessagingSummary | null;
    const ran = attempted || ms !== null || c.phase !== null;
    const messages = summary ? n(r.messagesSynced) : (ms?.messages ?? 0);
    const media = has(r.mediaUploaded)
      ? n(r.mediaUploaded)
      : summary
        ? Math.max(0, n(r.mediaSynced) - n(r.mediaUnresolved) - n(r.mediaPendingRetry))
        : (ms?.media ?? 0);
    const chats = summary ? n(r.chatsSynced) : (ms?.chats ?? 0);
    const moved = summary ? n(r.messagesNew) > 0 || n(r.mediaNew) > 0 : (ms?.messages ?? 0) > 0 || (ms?.media ?? 0) > 0;
    // Messages found but refused by the service as too large were not braided.
    const braided = messages - Math.min(messages, summary ? n(r.messagesLeftOut) : 0);
    return { source: k, ran, incomplete, unfinished, notSent, moved, messages, chats, media, photos: 0, items: ran ? braided + media : 0 };
  });
}

export type Outcome = "done" | "partial" | "failed";

export function outcomeOf(cards: Card[]): Outcome {
  const ran = cards.filter((c) => c.ran);
  if (!ran.some((c) => c.incomplete)) return "done";
  if (ran.every((c) => c.incomplete) && ran.reduce((a, c) => a + c.items, 0) === 0) return "failed";
  return "partial";
}

export const OUTCOME_TEXTS: Record<Outcome, { header: string; chip: string; heading: string }> = {
  done: { header: "Archive complete", chip: "All set", heading: "Your data is safely braided" },
  partial: { header: "Sync partly finished", chip: "Needs attention", heading: "Some of your data still needs attention" },
  failed: { header: "Sync didn't finish", chip: "Didn't finish", heading: "Your sync didn't finish" },
};

export function outcomeText(o: Outcome, items: number): string {
  const it = `${items} ${plural(items, "item", "items")} braided.`;
  if (o === "failed") return "Nothing new was braided this time. Check the card below, then try again.";
  if (o === "partial") return `${it} The cards below show what didn’t finish.`;
  return items > 0 ? `${it} Take a moment — they’re all yours.` : "Take a moment — your data is all yours.";
}

export function cardLine(c: Card): { line: string; chip: string } {
  if (!c.ran) return { line: "Not braided this session", chip: "—" };
  if (c.unfinished) return { line: "Didn't finish — check the sync screen", chip: "Didn’t finish" };
  // The run went to its end, but some of what it read was not sent: the notes say what.
  if (c.notSent > 0) return { line: "Not everything was sent — see the notes below", chip: "Partly sent" };
  if (c.moved) return { line: "Braided into your archive", chip: "Braided" };
  return { line: "Already up to date — nothing left to braid", chip: "No change" };
}

export interface StatNotice {
  title: string;
  body: string;
}

export function statsNotices(summary: SyncSummary | null, isMac: boolean): StatNotice[] {
  if (!summary) return [];
  const out: StatNotice[] = [];
  // What was read but not sent comes first: those items are not in the archive yet.
  for (const k of SOURCE_KEYS) out.push(...notSentNotices(notSentOf(summary[k]), SOURCE_LABELS[k]));
  for (const k of ["imessage", "whatsapp"] as const) {
    const c = n(summary[k]?.mediaPendingRetry);
    if (c > 0)
      out.push({
        title: `${SOURCE_LABELS[k]} — ${c} ${plural(c, "file", "files")} couldn't be attached yet.`,
        body: `${c === 1 ? "This file was" : `These ${c} files were`} sent to our servers, but the upload didn't fully complete — so no file link could be saved for ${plural(c, "it", "them")} this time. We've kept ${plural(c, "it", "them")} on your computer and will try again automatically the next time you sync.`,
      });
  }
  const im = summary.imessage ?? {};
  // Files found but not copied for the upload are counted unresolved too; they are not in iCloud.
  const unresolved = Math.max(0, n(im.mediaUnresolved) - n(im.mediaNotStaged));
  if (isMac && unresolved > 0)
    out.push({
      title: `${unresolved} ${plural(unresolved, "photo is", "photos are")} still in iCloud, not on this Mac.`,
      body: "Your messages were synced. Your Mac only downloads a chat's photos when you open that chat in Messages. Open those chats, scroll through them, and sync again. Or sync from your iPhone — it adds the missing photos.",
    });
  const notInBackup = n(im.photosNotInBackup);
  if (!isMac && notInBackup > 0)
    out.push({
      title: `${notInBackup} ${plural(notInBackup, "photo couldn't", "photos couldn't")} be added from this backup.`,
      body: "They weren't on your Mac when you synced from it, and this backup doesn't have them either — they're still in iCloud. Those chats are marked Fully braided. To add them, open the chats in Messages on your Mac so the photos download, then Sync only iMessages from Mac.",
    });
  const floorChats = n(im.historyFloorChats);
  if (floorChats > 0) {
    const floor = parseInstant(im.historyFloor);
    out.push({
      title: `This Mac doesn't have your older messages${floor ? ` (before ${longMonthDayYear(dayOf(floor))})` : ""} in ${floorChats} ${plural(floorChats, "chat", "chats")}.`,
      body: "To get them, sync from your iPhone once. To keep them on this Mac from now on, set Messages → Settings → Keep Messages → Forever.",
    });
  }
  const g = summary.gallery ?? {};
  const gu = n(g.mediaUnresolved);
  if (gu > 0)
    out.push({
      title: `${gu} ${plural(gu, "photo lives", "photos live")} in iCloud — we couldn't reach them.`,
      body: "To bring these along, turn off iCloud Photos on your iPhone: Settings → Photos → Sync this iPhone. Wait for everything to download, then start a new backup.",
    });
  const gp = n(g.mediaPendingRetry);
  if (gp > 0)
    out.push({
      title: `${gp} ${plural(gp, "photo", "photos")} couldn't be sent this time.`,
      body: `We hit a network or server hiccup on ${plural(gp, "this one", "these")} — could be a momentary drop, a busy Harborvale server, or a timeout. ${plural(gp, "It's", "They're")} saved on your computer and ${plural(gp, "it'll", "they'll")} retry automatically on your next sync; nothing for you to do.`,
    });
  const gd = n(g.mediaDuplicateContent);
  if (gd > 0)
    out.push({
      title: `${gd} ${plural(gd, "photo is a duplicate", "photos are duplicates")} of other${gd === 1 ? "" : "s"} in your library.`,
      body: `${gd === 1 ? "A photo" : `${gd} photos`} in your backup ${plural(gd, "has", "have")} exactly the same content as ${plural(gd, "another photo", "other photos")} (same image, just saved more than once on your iPhone). We saved ${plural(gd, "it", "them")} safely as part of your archive — no need to store the same picture twice. Your full library is braided; nothing's missing.`,
    });
  return out;
}
