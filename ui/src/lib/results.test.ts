import { describe, expect, it } from "vitest";
import { barHeights, durationText, largestRemainder, rangeLabel, showRun } from "./history";
import { durationLabel, summarise, type SummaryInput } from "./newContent";
import { notSentNotices, notSentOf, notSentSentences, type NotSentKey } from "./notSent";
import { cardLine, outcomeOf, outcomeText, statsCards, statsNotices, type ContextView } from "./stats";
import { deriveRun, type RunInput } from "./syncView";
import type { SyncSummary } from "./syncTypes";

describe("run history", () => {
  const now = new Date("2024-06-10T12:00:00Z");
  it.each([
    [[33.4, 33.3, 33.3], [34, 33, 33]],
    [[1, 1, 1], [34, 33, 33]],
    [[50, 50], [50, 50]],
    [[0, 5], [0, 100]],
    [[0, 0], [0, 0]],
    [[2, 1], [67, 33]],
  ])("shares of %j are %j", (values, shares) => {
    expect(largestRemainder(values)).toEqual(shares);
    if (values.some((v) => v > 0)) expect(largestRemainder(values).reduce((a, b) => a + b, 0)).toBe(100);
  });

  it.each([
    // Run records carry local days as UTC midnights: shown in UTC, the end not moved.
    ["2024-03-01T00:00:00Z", "2024-03-31T00:00:00Z", "Mar 1, 2024 – Mar 31, 2024"],
    [null, "2024-01-01T00:00:00Z", "up to Jan 1, 2024"],
    // An exclusive end at local midnight belongs to the day before.
    ["2024-03-01T10:00:00+01:00", "2024-04-01T00:00:00+02:00", "Mar 1, 2024 – Mar 31, 2024"],
    ["2024-03-01T10:00:00+01:00", null, "since Mar 1, 2024"],
    [null, null, null],
  ])("range %s – %s", (from, to, label) => {
    expect(rangeLabel(from, to)).toBe(label);
  });

  it.each([
    [12_000, "12s"],
    [180_000, "3m"],
    [184_400, "3m 4s"],
  ])("duration %i ms is %s", (ms, text) => expect(durationText(ms)).toBe(text));

  it("derives new, total, deferred and status; a photos-only run has no message figure", () => {
    const r = showRun(
      {
        runId: "r1",
        startedAt: "2024-06-10T09:58:00Z",
        finishedAt: "2024-06-10T10:00:05Z",
        mode: "backfill",
        sources: [
          { source: "imessage", success: true, messagesNew: 5, mediaNew: 3, mediaUploaded: 2, messagesSynced: 8, mediaSynced: 9, chatIds: null },
          { source: "gallery", success: true, mediaNew: 4, mediaSynced: 6, mediaPendingRetry: 1, mediaDuplicateContent: 2 },
        ],
      },
      now,
    );
    expect(r).toMatchObject({ when: "Today, 12:00 PM", mode: "full history", duration: "2m 5s", newItems: 11, total: 8 + 2 + 6, deferred: 1, skipped: 2, status: "warn" });
    expect(r.breakdown.map((b) => [b.label, b.messages, b.media])).toEqual([["iMessage", 5, 2], ["Photos", 0, 4]]);
    expect(showRun({ finishedAt: "2023-12-24T08:05:00Z", sources: [{ source: "whatsapp", success: true }] }, now).when).toBe("Dec 24, 2023, 9:05 AM");
    expect(showRun({ finishedAt: "2024-06-09T08:05:00Z", sources: [] }, now).when).toBe("Yesterday, 10:05 AM");
  });

  it("chart bars are 20 px plus up to 100 px", () => {
    expect(barHeights([0, 5, 10])).toEqual([20, 70, 120]);
    expect(barHeights([0, 0])).toEqual([20, 20]);
  });
});

describe("new-content summary", () => {
  const base: SummaryInput = {
    counts: { imessage: { total: 100, new: 5, totalMedia: 10, newMedia: 2 }, whatsapp: null },
    newContent: null,
    breakdown: { device: 40, icloud: 2, alreadySynced: 30, total: 42 },
    retryCount: 4,
    available: { imessage: true, whatsapp: false, gallery: true, macMessages: false },
    profile: "loaded",
    counting: false,
  };
  it.each([
    ["counts and photos", base, { state: "new", total: 5 + 2 + 6, photosNew: 6, alreadyBraided: 103 + 30 }],
    ["new-content counts replace the backup's", { ...base, newContent: { imessageMessages: 0, imessageMedia: 0, photos: 0 } }, { state: "all_braided", total: 0 }],
    ["profile failed", { ...base, profile: "failed" as const }, { state: "unknown" }],
    ["still counting", { ...base, counts: null, counting: true, newContent: null, breakdown: null }, { state: "new", total: 0 }],
    ["nothing at all", { ...base, counts: null, breakdown: null, available: { imessage: false, whatsapp: false, gallery: false, macMessages: false } }, { state: "nothing_found" }],
    ["photos need the profile", { ...base, profile: "loading" as const, counts: null, available: { imessage: false, whatsapp: false, gallery: true, macMessages: false }, breakdown: null }, { state: "nothing_found", photosNew: 0 }],
  ])("%s", (_n, input, expected) => {
    expect(summarise(input)).toMatchObject(expected);
  });

  it.each([
    [30, "30 sec"],
    [0.2, "1 sec"],
    [60, "1 min"],
    [749, "12 min"],
  ])("a %s-second backup reads %s", (s, text) => expect(durationLabel(s)).toBe(text));
});

const ctx = (over: Partial<Record<"imessage" | "whatsapp" | "gallery", ContextView>> = {}) => ({
  imessage: { phase: null, summary: null },
  whatsapp: { phase: null, summary: null },
  gallery: { phase: null, summary: null },
  ...over,
});
const ok = (over = {}) => ({ attempted: true, success: true, messagesSynced: 10, mediaSynced: 4, mediaUnresolved: 1, mediaPendingRetry: 0, chatsSynced: 2, messagesNew: 3, mediaNew: 0, error: null, ...over });
const none = { attempted: false, success: false };

describe("statistics", () => {
  it("cards, outcome and texts", () => {
    const s: SyncSummary = { imessage: ok(), whatsapp: ok({ success: false, error: "HTTP 500", messagesSynced: 0, mediaSynced: 0, mediaUnresolved: 0, messagesNew: 0 }), gallery: none };
    const cards = statsCards(s, ctx(), null);
    expect(cards.map((c) => [c.source, c.ran, c.incomplete, c.moved, c.messages, c.media, c.items])).toEqual([
      ["imessage", true, false, true, 10, 3, 13],
      ["whatsapp", true, true, false, 0, 0, 0],
    ]);
    expect(outcomeOf(cards)).toBe("partial");
    expect(outcomeText("partial", 13)).toBe("13 items braided. The cards below show what didn’t finish.");
    expect(outcomeOf([cards[1]])).toBe("failed");
    expect(outcomeText("done", 0)).toBe("Take a moment — your data is all yours.");
  });

  it("photos fall back to the context, then to the gallery statistics", () => {
    expect(statsCards(null, ctx({ gallery: { phase: "complete", summary: { photos: 6, retrying: 0 } } }), 9)[0].photos).toBe(6);
    expect(statsCards(null, ctx({ gallery: { phase: "complete", summary: null } }), 9)[0].photos).toBe(9);
  });

  it("a file that could not be copied for the upload is not said to be in iCloud", () => {
    const s: SyncSummary = { imessage: ok({ mediaUnresolved: 3, mediaNotStaged: 2 }), whatsapp: none, gallery: none };
    expect(statsNotices(s, true).map((x) => x.title)).toContain("1 photo is still in iCloud, not on this Mac.");
    const only: SyncSummary = { imessage: ok({ mediaUnresolved: 2, mediaNotStaged: 2 }), whatsapp: none, gallery: none };
    expect(statsNotices(only, true).some((x) => x.title.includes("iCloud"))).toBe(false);
  });

  it("notices with their singular and plural forms", () => {
    const s: SyncSummary = { imessage: ok({ mediaPendingRetry: 1, historyFloorChats: 2, historyFloor: "2019-06-01T12:00:00Z" }), whatsapp: none, gallery: ok({ mediaDuplicateContent: 3, mediaUnresolved: 0 }) };
    const titles = statsNotices(s, true).map((x) => x.title);
    expect(titles).toEqual([
      "iMessage — 1 file couldn't be attached yet.",
      "1 photo is still in iCloud, not on this Mac.",
      "This Mac doesn't have your older messages (before June 1, 2019) in 2 chats.",
      "3 photos are duplicates of others in your library.",
    ]);
  });
});

describe("the sync screen's view", () => {
  const base: RunInput = {
    requested: ["imessage", "whatsapp"],
    carried: [],
    summary: null,
    phases: { imessage: { phase: null, error: null }, whatsapp: { phase: null, error: null }, gallery: { phase: null, error: null } },
    stage: "source_starting",
    error: null,
    networkLost: false,
    running: true,
  };
  const done = (s: SyncSummary): RunInput => ({ ...base, summary: s, stage: "all_complete", running: false });
  it.each([
    ["running", base, { view: "running", finished: false }],
    ["finished cleanly with media left", done({ imessage: ok({ mediaPendingRetry: 3 }), whatsapp: ok(), gallery: none }), { view: "running", clean: true, mediaLeft: 3 }],
    ["rejected start", { ...base, error: "Could not run sync.", running: false }, { view: "rejected", finished: true, networkMode: true }],
    ["cancelled", done({ imessage: ok({ success: false, error: "cancelled" }), whatsapp: ok({ success: false, error: "Cancelled" }), gallery: none }), { view: "cancelled", networkMode: false }],
    ["server trouble", done({ imessage: ok({ success: false, error: "HTTP 503", errorKind: "server" }), whatsapp: ok(), gallery: none }), { view: "server", failed: ["imessage"] }],
    ["dropped connection", done({ imessage: ok(), whatsapp: ok({ success: false, error: "Network lost", errorKind: "network" }), gallery: none }), { view: "dropped", networkMode: true }],
    ["other failures", done({ imessage: ok({ success: false, error: "parse error" }), whatsapp: ok(), gallery: none }), { view: "failed", networkMode: false }],
    ["a network-lost event", { ...base, networkLost: true }, { view: "network", networkMode: true }],
    ["carried sources count as done", { ...done({ imessage: none, whatsapp: ok(), gallery: none }), carried: ["imessage"] as const }, { view: "running", clean: true }],
    ["the answer is in but a call still runs", { ...done({ imessage: ok(), whatsapp: ok(), gallery: none }), running: true }, { finished: false }],
  ])("%s", (_n, input, expected) => {
    expect(deriveRun(input as RunInput)).toMatchObject(expected);
  });

  it("only photos failing shows the dropped-stitch view", () => {
    const v = deriveRun({ ...done({ imessage: ok(), whatsapp: none, gallery: ok({ success: false, error: "Gallery HTTP 403" }) }), requested: ["imessage", "gallery"] });
    expect(v.view).toBe("dropped");
  });
});

describe("what a run read but did not send", () => {
  const none0 = notSentOf();
  it.each<[NotSentKey, number, string, string, string]>([
    [
      "messagesLeftOut",
      1,
      "iMessage — 1 message was too large to send.",
      "Harborvale refused it as too large, so it wasn't sent. The next sync tries it again.",
      "1 message was too large for Harborvale and wasn't sent — the next sync tries it again.",
    ],
    [
      "messagesLeftOut",
      2,
      "iMessage — 2 messages were too large to send.",
      "Harborvale refused them as too large, so they weren't sent. The next sync tries them again.",
      "2 messages were too large for Harborvale and weren't sent — the next sync tries them again.",
    ],
    [
      "messagesUnreadable",
      3,
      "iMessage — 3 messages couldn't be read.",
      "They were skipped and not sent. The next sync tries them again.",
      "3 messages couldn't be read and weren't sent — the next sync tries them again.",
    ],
    [
      "messagesWaiting",
      1,
      "iMessage — 1 message was left for your other iMessage sync.",
      "Your other iMessage sync (iPhone or Mac) sent it but didn't hear back from Harborvale, so it wasn't sent again from here. Syncing that one again finishes it.",
      "1 message was left for your other iMessage sync — syncing it again finishes it.",
    ],
    [
      "mediaNotStaged",
      1200,
      "iMessage — 1200 files couldn't be copied for the upload.",
      "They weren't sent. Check that this computer has free disk space; the next sync tries them again.",
      "1,200 media files couldn't be copied for the upload — the next sync tries them again.",
    ],
  ])("%s %i", (key, count, title, body, sentence) => {
    const c = { ...none0, [key]: count };
    expect(notSentNotices(c, "iMessage")).toEqual([{ title, body }]);
    expect(notSentSentences(c)).toEqual([sentence]);
  });

  it("says nothing of counts that are 0 or missing, and sums over sources", () => {
    expect(notSentNotices(notSentOf({ messagesLeftOut: 0 }, null, {}), "WhatsApp")).toEqual([]);
    expect(notSentOf({ messagesLeftOut: 1, mediaNotStaged: 2 }, { messagesLeftOut: 3, messagesWaiting: 4 })).toEqual({
      messagesLeftOut: 4,
      messagesUnreadable: 0,
      messagesWaiting: 4,
      mediaNotStaged: 2,
    });
  });

  it("the results page: the cards show a partly sent run, and its notes come first", () => {
    const s: SyncSummary = {
      imessage: ok({ messagesLeftOut: 2, mediaPendingRetry: 1 }),
      whatsapp: ok({ messagesLeftOut: 1 }),
      gallery: ok({ mediaNotStaged: 1, mediaUnresolved: 0 }),
    };
    const cards = statsCards(s, ctx(), null);
    expect(cards.map((c) => [c.source, c.incomplete, c.notSent, cardLine(c).chip, c.items])).toEqual([
      // Items braided: messages found but not left out, and media sent.
      ["imessage", true, 2, "Didn’t finish", 10 - 2 + (4 - 1 - 1)],
      ["whatsapp", true, 1, "Partly sent", 10 - 1 + (4 - 1)],
      ["gallery", true, 1, "Partly sent", 0],
    ]);
    expect(cardLine(cards[1]).line).toBe("Not everything was sent — see the notes below");
    expect(outcomeOf(cards)).toBe("partial");
    expect(statsNotices(s, false).map((x) => x.title)).toEqual([
      "iMessage — 2 messages were too large to send.",
      "WhatsApp — 1 message was too large to send.",
      "Photos — 1 file couldn't be copied for the upload.",
      "iMessage — 1 file couldn't be attached yet.",
    ]);
    expect(outcomeOf(statsCards({ imessage: ok(), whatsapp: none, gallery: none }, ctx(), null))).toBe("done");
  });

  it("the history: a run's counts over its sources, and such a run needs attention", () => {
    const now = new Date("2024-06-10T12:00:00Z");
    const r = showRun(
      {
        finishedAt: "2024-06-10T10:00:00Z",
        sources: [
          { source: "imessage", success: true, messagesNew: 5, messagesLeftOut: 2 },
          { source: "whatsapp", success: true, messagesNew: 3, messagesLeftOut: 1, messagesUnreadable: 1 },
        ],
      },
      now,
    );
    expect(r.status).toBe("warn");
    expect(notSentSentences(r.notSent)).toEqual([
      "3 messages were too large for Harborvale and weren't sent — the next sync tries them again.",
      "1 message couldn't be read and wasn't sent — the next sync tries it again.",
    ]);
    expect(showRun({ finishedAt: "2024-06-10T10:00:00Z", sources: [{ source: "imessage", success: true, messagesNew: 5 }] }, now).status).toBe("ok");
  });
});
