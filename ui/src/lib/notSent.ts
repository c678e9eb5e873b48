// What a run read but did not send: four counts of a source's result, each tried again by
// the next sync. Said the same way on the results page and in the run history.
import { plural, usNumber } from "./format";
import { n, type SourceResult } from "./syncTypes";

export const NOT_SENT_KEYS = ["messagesLeftOut", "messagesUnreadable", "messagesWaiting", "mediaNotStaged"] as const;
export type NotSentKey = (typeof NOT_SENT_KEYS)[number];
export type NotSent = Record<NotSentKey, number>;

/** The four counts of one result (0 where missing), or their sum over several. */
export function notSentOf(...results: (Partial<Pick<SourceResult, NotSentKey>> | null | undefined)[]): NotSent {
  const out = { messagesLeftOut: 0, messagesUnreadable: 0, messagesWaiting: 0, mediaNotStaged: 0 };
  for (const r of results) for (const k of NOT_SENT_KEYS) out[k] += n(r?.[k]);
  return out;
}

export function notSentTotal(c: NotSent): number {
  return NOT_SENT_KEYS.reduce((a, k) => a + c[k], 0);
}

const again = (c: number) => `the next sync tries ${plural(c, "it", "them")} again`;
const were = (c: number) => plural(c, "was", "were");
const weren = (c: number) => plural(c, "wasn't", "weren't");

/** What each count says: its notice on the results page and its sentence in the history. */
const TEXTS: Record<NotSentKey, { title: (c: number, label: string) => string; body: (c: number) => string; sentence: (c: number) => string }> = {
  messagesLeftOut: {
    title: (c, label) => `${label} — ${c} ${plural(c, "message was", "messages were")} too large to send.`,
    body: (c) => `Harborvale refused ${plural(c, "it", "them")} as too large, so ${plural(c, "it", "they")} ${weren(c)} sent. The next sync tries ${plural(c, "it", "them")} again.`,
    sentence: (c) => `${usNumber(c)} ${plural(c, "message was", "messages were")} too large for Harborvale and ${weren(c)} sent — ${again(c)}.`,
  },
  messagesUnreadable: {
    title: (c, label) => `${label} — ${c} ${plural(c, "message", "messages")} couldn't be read.`,
    body: (c) => `${plural(c, "It", "They")} ${were(c)} skipped and not sent. The next sync tries ${plural(c, "it", "them")} again.`,
    sentence: (c) => `${usNumber(c)} ${plural(c, "message", "messages")} couldn't be read and ${weren(c)} sent — ${again(c)}.`,
  },
  messagesWaiting: {
    title: (c, label) => `${label} — ${c} ${plural(c, "message was", "messages were")} left for your other iMessage sync.`,
    body: (c) =>
      `Your other iMessage sync (iPhone or Mac) sent ${plural(c, "it", "them")} but didn't hear back from Harborvale, so ${plural(c, "it", "they")} ${weren(c)} sent again from here. Syncing that one again finishes ${plural(c, "it", "them")}.`,
    sentence: (c) => `${usNumber(c)} ${plural(c, "message was", "messages were")} left for your other iMessage sync — syncing it again finishes ${plural(c, "it", "them")}.`,
  },
  mediaNotStaged: {
    title: (c, label) => `${label} — ${c} ${plural(c, "file", "files")} couldn't be copied for the upload.`,
    body: (c) => `${plural(c, "It", "They")} ${weren(c)} sent. Check that this computer has free disk space; the next sync tries ${plural(c, "it", "them")} again.`,
    sentence: (c) => `${usNumber(c)} ${plural(c, "media file", "media files")} couldn't be copied for the upload — ${again(c)}.`,
  },
};

/** The results page's notices for one source's counts, in the order of the keys. */
export function notSentNotices(c: NotSent, label: string): { title: string; body: string }[] {
  return NOT_SENT_KEYS.filter((k) => c[k] > 0).map((k) => ({ title: TEXTS[k].title(c[k], label), body: TEXTS[k].body(c[k]) }));
}

/** The history's sentences for a run's counts, in the order of the keys. */
export function notSentSentences(c: NotSent): string[] {
  return NOT_SENT_KEYS.filter((k) => c[k] > 0).map((k) => TEXTS[k].sentence(c[k]));
}
