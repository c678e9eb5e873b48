import { describe, expect, it } from "vitest";
import { dayOfYmd } from "./dates";
import { buildRequest, completionHints, decideMode, parseRequest, photosInWindow, planWindows, selectionFor, sourcesOf, takenInWindow, type Picks } from "./runRequest";
import type { CoverageRange } from "./coverage";

const picks = (over: Partial<Picks> = {}): Picks => ({
  sources: new Set(["imessage", "whatsapp"]),
  listed: { imessage: ["c3", "c1", "c2"], whatsapp: ["w1", "w2"] },
  picked: { imessage: new Set(["c3", "c1", "c2"]), whatsapp: new Set(["w2"]) },
  photos: new Set(),
  photosOffered: true,
  isMac: false,
  ...over,
});
const B = { fromDate: null, toDate: null };

describe("the run request", () => {
  it("sends null for a source whose every listed chat is picked, else the sorted ids", () => {
    const r = buildRequest(picks(), B, "forward", 7);
    expect(r).toMatchObject({ sources: ["imessage", "whatsapp"], imessageChatIds: null, whatsappChatIds: ["w2"], galleryAssetIds: null, forceFull: true, kickId: 7, windows: null });
    const some = buildRequest(picks({ picked: { imessage: new Set(["c3", "c1"]), whatsapp: new Set() } }), B, "forward", 7);
    expect(some.imessageChatIds).toEqual(["c1", "c3"]);
    expect(some.sources).toEqual(["imessage"]);
  });

  it("ignores picks no longer listed and keeps a source only with chats picked", () => {
    const r = buildRequest(picks({ picked: { imessage: new Set(["gone"]), whatsapp: new Set(["w1", "w2"]) } }), B, "forward", 1);
    expect(r.sources).toEqual(["whatsapp"]);
    expect(r.whatsappChatIds).toBeNull();
    expect(r.imessageChatIds).toEqual([]);
  });

  it("adds photos only when they are offered and picked, sorted", () => {
    expect(buildRequest(picks({ photos: new Set(["b", "a"]) }), B, "forward", 1)).toMatchObject({ sources: ["imessage", "whatsapp", "gallery"], galleryAssetIds: ["a", "b"] });
    expect(buildRequest(picks({ photos: new Set(["b"]), photosOffered: false }), B, "forward", 1).galleryAssetIds).toBeNull();
  });

  it("never sends WhatsApp for the Mac's store", () => {
    const r = buildRequest(picks({ isMac: true }), B, "forward", 1);
    expect(r.sources).toEqual(["imessage"]);
    expect(r.whatsappChatIds).toEqual([]);
  });
});

describe("photos in the window", () => {
  const march = { from: new Date("2024-03-01T00:00:00Z"), to: new Date("2024-04-01T00:00:00Z") };
  it.each([
    ["inside", "2024-03-15T10:00:00.000", march, true],
    ["at the start: included", "2024-03-01T00:00:00.000", march, true],
    ["a millisecond before the start", "2024-02-29T23:59:59.999", march, false],
    ["at the end: excluded", "2024-04-01T00:00:00.000", march, false],
    ["read as UTC, not local time", "2024-03-31T23:30:00.000", march, true],
    ["without a capture time, any window", null, march, true],
    ["without a capture time, a window with only a start", null, { from: march.from, to: null }, true],
    ["taken before 2001 (the library writes 1970): outside a window with a start", "1970-01-01T00:00:00.000", { from: march.from, to: null }, false],
    ["taken before 2001, a window with only an end", "1970-01-01T00:00:00.000", { from: null, to: march.to }, true],
  ])("%s", (_n, takenAt, bounds, want) => {
    expect(takenInWindow(takenAt, bounds)).toBe(want);
  });

  it("keeps only the picks a run of the window sends", () => {
    const picked = new Map([
      ["in", { size: 1, takenAt: "2024-03-15T10:00:00.000" }],
      ["out", { size: 2, takenAt: "2024-05-01T10:00:00.000" }],
      ["undated", { size: 4, takenAt: null }],
    ]);
    expect([...photosInWindow(picked, march).keys()]).toEqual(["in", "undated"]);
    expect(photosInWindow(picked, { from: null, to: null })).toEqual(picked);
  });
});

describe("windows for one chat", () => {
  const d = (y: number, m: number, day: number) => dayOfYmd(y, m, day);
  const range = (from: string, to: string): CoverageRange => ({ chatRef: "c", status: "complete", targetFrom: from, targetTo: to });
  it.each([
    ["nothing covered: the whole window, no windows", [], { kind: "whole" }],
    ["everything covered", [range("2024-03-01T00:00:00+01:00", "2024-04-01T00:00:00+02:00")], { kind: "covered" }],
    [
      "covered in the middle: two windows across the spring change",
      [range("2024-03-10T00:00:00+01:00", "2024-03-20T00:00:00+01:00")],
      {
        kind: "gaps",
        windows: [
          { fromDate: "2024-02-29T23:00:00.000Z", toDate: "2024-03-09T23:00:00.000Z" },
          { fromDate: "2024-03-19T23:00:00.000Z", toDate: "2024-03-31T22:00:00.000Z" },
        ],
      },
    ],
    ["covered at the start: one smaller window", [range("2024-03-01T00:00:00+01:00", "2024-03-10T00:00:00+01:00")], { kind: "gaps", windows: [{ fromDate: "2024-03-09T23:00:00.000Z", toDate: "2024-03-31T22:00:00.000Z" }] }],
  ])("%s", (_n, ranges, plan) => {
    expect(planWindows(d(2024, 3, 1), d(2024, 3, 31), ranges as CoverageRange[])).toEqual(plan);
  });

  it("a window without start keeps a first window without start", () => {
    const plan = planWindows(null, d(2024, 3, 31), [range("2010-01-01T00:00:00+01:00", "2024-03-01T00:00:00+01:00")]);
    expect(plan).toEqual({
      kind: "gaps",
      windows: [
        { fromDate: null, toDate: "2009-12-31T23:00:00.000Z" },
        { fromDate: "2024-02-29T23:00:00.000Z", toDate: "2024-03-31T22:00:00.000Z" },
      ],
    });
  });
});

describe("the mode", () => {
  const profile = (im: boolean, wa: boolean) => ({
    external_sources: [
      { source_name: "imessages", extra_data: { sync_complete: im } },
      { source_name: "whatsapp", extra_data: { historical_sync_complete: wa } },
    ],
  });
  it.each([
    ["no profile", ["imessage"], null, {}, false, "forward"],
    ["iMessage history not complete", ["imessage"], profile(false, true), {}, false, "backfill"],
    ["a range set", ["imessage"], profile(false, false), {}, true, "forward"],
    ["both complete", ["imessage", "whatsapp"], profile(true, true), {}, false, "forward"],
    ["WhatsApp not complete", ["imessage", "whatsapp"], profile(true, false), {}, false, "backfill"],
    ["the hint says the picked chats are complete", ["imessage"], profile(false, false), { imessage: true }, false, "forward"],
    ["photos only", ["gallery"], profile(false, false), {}, false, "forward"],
  ] as const)("%s", (_n, sources, p, hints, rangeSet, mode) => {
    expect(decideMode([...sources], p, hints, rangeSet)).toBe(mode);
  });

  it("hints are true only when every picked chat is complete on the service", () => {
    const server = { imessage: [{ chatId: "a", syncComplete: true }, { chatId: "b", syncComplete: false }], whatsapp: [{ chatId: "w", syncComplete: true }] };
    expect(completionHints({ imessage: ["a"], whatsapp: ["w"] }, server)).toEqual({ imessage: true, whatsapp: true });
    expect(completionHints({ imessage: ["a", "b"], whatsapp: [] }, server)).toEqual({});
    expect(completionHints({ imessage: ["a"], whatsapp: [] }, null)).toEqual({});
  });
});

describe("the request on the sync screen", () => {
  it.each([
    [undefined, { sources: ["imessage"], mode: "forward", hasKick: false, imessageChatIds: null }],
    [{ sources: [], mode: "sideways", kickId: 5 }, { sources: ["imessage"], mode: "forward", hasKick: true, kickId: 5 }],
    [{ sources: ["gallery", "whatsapp", "bogus"], mode: "backfill", whatsappChatIds: ["w", 3] }, { sources: ["whatsapp", "gallery"], mode: "backfill", whatsappChatIds: ["w"] }],
  ])("%j", (state, expected) => {
    expect(parseRequest(state)).toMatchObject(expected);
  });

  it("sends the Mac's iMessage choice as macMessages, and photo ids only with photos", () => {
    const r = parseRequest({ sources: ["imessage"], imessageChatIds: ["a"], galleryAssetIds: ["p"], kickId: 1 });
    expect(selectionFor(r, r.sources, true)).toEqual({ imessage: false, whatsapp: false, gallery: false, macMessages: true, imessageChatIds: ["a"], whatsappChatIds: null, galleryAssetIds: null, fromDate: null, toDate: null });
    expect(sourcesOf(selectionFor(r, ["imessage", "gallery"], false))).toEqual(["imessage", "gallery"]);
  });
});
