import { describe, expect, it } from "vitest";
import { activeSpan, badgeOf, badgeTooltip, completeSpans, DAY_2001, fullyBraided, gaps, newSinceLastSync, spanOf, type BraidContext, type CoverageRange } from "./coverage";
import { dayOfYmd, ymdOf } from "./dates";

// The tests run in Europe/Berlin: 2024-03-31 has 23 hours, 2024-10-27 has 25.
const d = (ymd: string) => {
  const [y, m, day] = ymd.split("-").map(Number);
  return dayOfYmd(y, m, day);
};
const show = (g: Array<{ first: number | null; last: number }>) => g.map((s) => `${s.first === null ? "…" : ymdOf(s.first)}..${ymdOf(s.last)}`);
const complete = (from: string | null, to: string): CoverageRange => ({ chatRef: "c", status: "complete", targetFrom: from, targetTo: to });

describe("coverage spans", () => {
  it.each([
    // A complete range ends at the exclusive local midnight of its window: the day before counts.
    [complete("2024-03-01T00:00:00+01:00", "2024-04-01T00:00:00+02:00"), "2024-03-01", "2024-03-31"],
    // The same window written in UTC: still local midnights, across the spring change.
    [complete("2024-02-29T23:00:00Z", "2024-03-31T22:00:00Z"), "2024-03-01", "2024-03-31"],
    // An end that is not a local midnight keeps its own day.
    [complete("2024-03-01T00:00:00+01:00", "2024-03-31T12:00:00Z"), "2024-03-01", "2024-03-31"],
    [complete(null, "2024-01-10T00:00:00+01:00"), null, "2024-01-09"],
    // A partial range is measured by what it covered, its end inclusive.
    [{ chatRef: "c", status: "partial", targetFrom: "2020-01-01T00:00:00Z", targetTo: "2025-01-01T00:00:00Z", coveredFrom: "2024-05-02T10:00:00Z", coveredThrough: "2024-05-03T00:00:00+02:00" }, "2024-05-02", "2024-05-03"],
  ])("%j spans %s..%s", (r, first, last) => {
    const s = spanOf(r as CoverageRange)!;
    expect(s.first === null ? null : ymdOf(s.first)).toBe(first);
    expect(ymdOf(s.last)).toBe(last);
  });

  it("has no span without a readable end", () => {
    expect(spanOf({ chatRef: "c", status: "complete", targetFrom: "2024-01-01T00:00:00Z", targetTo: "soon" })).toBeNull();
    expect(spanOf({ chatRef: "c", status: "partial", coveredFrom: "2024-01-01T00:00:00Z", coveredThrough: null })).toBeNull();
  });
});

describe("gaps of a window in complete ranges", () => {
  it.each([
    ["no ranges: the whole window", d("2024-03-20"), d("2024-04-10"), [], ["2024-03-20..2024-04-10"]],
    [
      "a range across the spring change covers its days exactly",
      d("2024-03-20"),
      d("2024-04-10"),
      [complete("2024-03-25T00:00:00+01:00", "2024-04-02T00:00:00+02:00")],
      ["2024-03-20..2024-03-24", "2024-04-02..2024-04-10"],
    ],
    [
      "a range across the autumn change",
      d("2024-10-20"),
      d("2024-11-05"),
      [complete("2024-10-26T00:00:00+02:00", "2024-10-29T00:00:00+01:00")],
      ["2024-10-20..2024-10-25", "2024-10-29..2024-11-05"],
    ],
    ["fully covered", d("2024-03-30"), d("2024-04-01"), [complete("2024-03-01T00:00:00+01:00", "2024-05-01T00:00:00+02:00")], []],
    [
      "overlapping and contained ranges in any order",
      d("2024-01-01"),
      d("2024-01-31"),
      [complete("2024-01-10T00:00:00+01:00", "2024-01-21T00:00:00+01:00"), complete("2024-01-01T00:00:00+01:00", "2024-01-06T00:00:00+01:00"), complete("2024-01-12T00:00:00+01:00", "2024-01-14T00:00:00+01:00")],
      ["2024-01-06..2024-01-09", "2024-01-21..2024-01-31"],
    ],
    ["a range before the window leaves it whole", d("2024-06-01"), d("2024-06-02"), [complete("2024-01-01T00:00:00+01:00", "2024-02-01T00:00:00+01:00")], ["2024-06-01..2024-06-02"]],
    ["a range without start covers everything before its end", d("2024-01-01"), d("2024-01-10"), [complete(null, "2024-01-05T00:00:00+01:00")], ["2024-01-05..2024-01-10"]],
  ])("%s", (_name, first, last, ranges, expected) => {
    expect(show(gaps(first, last, completeSpans(ranges as CoverageRange[])))).toEqual(expected);
  });

  it("a window without start begins in 2001 and its first gap keeps no start", () => {
    const g = gaps(null, d("2024-01-31"), completeSpans([complete("2010-01-01T00:00:00+01:00", "2024-01-01T00:00:00+01:00")]));
    expect(show(g)).toEqual(["…..2009-12-31", "2024-01-01..2024-01-31"]);
    // A range that reaches back before 2001 leaves no gap there.
    expect(show(gaps(null, d("2024-01-31"), completeSpans([complete(null, "2024-02-01T00:00:00+01:00")])))).toEqual([]);
    expect(DAY_2001).toBe(d("2001-01-01"));
  });
});

describe("new since the last sync", () => {
  const chat = (lastActivity: string, lastMessageId: number | null = null) => ({ lastActivity, lastMessageId });
  it.each([
    ["message id above the service's", chat("2024-01-01T00:00:00Z", 120), { chatId: "c", lastId: 100 }, false, true],
    ["message id equal to the service's", chat("2024-05-01T00:00:00Z", 100), { chatId: "c", lastId: 100 }, false, false],
    // Mac ids are raised by 1,000,000,000; a phone id is not compared with them.
    ["ids on both sides of 1e9 fall back to the time", chat("2024-05-01T12:00:00Z", 1_000_000_050), { chatId: "c", lastId: 90, syncedThrough: "2024-05-01T12:00:00+00:00" }, false, false],
    ["later than the synced-through instant", chat("2024-05-01T12:00:05Z"), { chatId: "c", syncedThrough: "2024-05-01T12:00:00+00:00" }, false, true],
    // A service that wrote local time as UTC: 14:00 Berlin summer time reads as 12:00 UTC.
    ["equal to the UTC fields read as local time", chat("2024-05-01T12:00:00Z"), { chatId: "c", syncedThrough: "2024-05-01T14:00:00+00:00" }, false, false],
    ["between the two readings", chat("2024-05-01T13:00:00Z"), { chatId: "c", syncedThrough: "2024-05-01T14:00:00+00:00" }, false, true],
    ["not newer than either reading", chat("2024-05-01T11:00:00Z"), { chatId: "c", syncedThrough: "2024-05-01T14:00:00+00:00" }, false, false],
    ["unknown to the service", chat("2024-05-01T11:00:00Z"), undefined, false, false],
  ])("%s", (_n, c, server, isMac, expected) => {
    expect(newSinceLastSync(c, server as never, [], isMac as boolean)).toBe(expected);
  });

  it("the Mac's store compares with the latest end of its complete ranges", () => {
    const ranges = [complete("2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z"), complete("2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z")];
    expect(newSinceLastSync(chat("2024-04-01T00:00:00Z", 5), { chatId: "c", lastId: 10 }, ranges, true)).toBe(true);
    expect(newSinceLastSync(chat("2024-03-31T23:59:59Z", 50), { chatId: "c", lastId: 10 }, ranges, true)).toBe(false);
  });
});

describe("fully braided", () => {
  const base: BraidContext = { windowFirst: null, windowLast: null, today: d("2024-06-30"), rangeSet: false, ranges: [], server: undefined, isNew: false };
  const chat = { firstActivity: "2024-03-10T10:00:00Z", lastActivity: "2024-04-05T10:00:00Z" };
  const covering = [complete("2024-03-10T00:00:00+01:00", "2024-04-06T00:00:00+02:00")];
  it.each([
    ["coverage of its whole active span", base, covering, chat, true],
    ["a day missing at the end", base, [complete("2024-03-10T00:00:00+01:00", "2024-04-05T00:00:00+02:00")], chat, false],
    ["media still missing", base, covering, { ...chat, mediaMissing: 1 }, false],
    ["media waiting for a retry", base, covering, { ...chat, mediaPendingRetry: 2 }, false],
    ["new since the last sync with an open window", { ...base, isNew: true }, covering, chat, false],
    ["new but the window ends before the news", { ...base, isNew: true, windowFirst: d("2024-03-15"), windowLast: d("2024-03-20"), rangeSet: true }, covering, chat, true],
    ["no activity in the window", { ...base, windowFirst: d("2024-05-01"), windowLast: d("2024-05-31"), rangeSet: true }, [], chat, true],
    ["no ranges, no range set: the service's flag decides", { ...base, server: { chatId: "c", syncComplete: true } }, [], chat, true],
    ["no ranges and no flag", { ...base, server: { chatId: "c", syncComplete: false } }, [], chat, false],
  ])("%s", (_n, ctx, ranges, c, expected) => {
    expect(fullyBraided(c, { ...(ctx as BraidContext), ranges: ranges as CoverageRange[] })).toBe(expected);
  });

  it("clips the active span to the window and to today", () => {
    const s = activeSpan({ firstActivity: "2024-01-01T00:00:00Z", lastActivity: null }, { ...base, windowFirst: d("2024-02-01") });
    expect(s && [ymdOf(s.first!), ymdOf(s.last)]).toEqual(["2024-02-01", "2024-06-30"]);
  });

  it("badges and their tooltips", () => {
    expect(badgeOf(false, undefined, [])).toBe("none");
    expect(badgeOf(false, { chatId: "c" }, [])).toBe("partial");
    expect(badgeOf(true, undefined, [])).toBe("full");
    expect(badgeTooltip("partial", { messageCount: 40, mediaPendingRetry: 1 }, { whatsapp: true, isMac: false, ranges: [], server: { chatId: "c", syncedThrough: "2024-03-05T10:00:00+00:00" } })).toBe(
      "Partially braided — some of this chat is in Harborvale, and there's more you can still add. Braided through Mar 5, 2024. up to 40 msgs in this chat. 1 attachment didn't finish uploading — it'll upload on your next sync.",
    );
    expect(badgeTooltip("full", { messageCount: 3, mediaCount: 2 }, { whatsapp: false, isMac: false, ranges: covering })).toBe(
      "Fully braided — everything currently in this chat has been added to Harborvale. Braided Mar 10, 2024 – Apr 5, 2024. 3 msgs · 2 media",
    );
  });
});
