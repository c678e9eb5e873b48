import { beforeEach, describe, expect, it } from "vitest";
import { boundsOf, rangeText, readStoredRange, wireBounds, windowDays } from "./dateRange";
import { ymdOf } from "./dates";
import { KEYS } from "./storage";

// Europe/Berlin; 2024-04-10 noon local.
const NOW = new Date("2024-04-10T10:00:00Z");

describe("date range presets", () => {
  it.each([
    // Thirty days back crosses the spring change: still local midnight, not 23:00.
    [{ preset: "30d", from: "", to: "" }, "2024-03-10T23:00:00.000Z", null],
    [{ preset: "12m", from: "", to: "" }, "2023-04-10T22:00:00.000Z", null],
    [{ preset: "all", from: "", to: "" }, null, null],
    // The custom end is the local midnight after the chosen day (exclusive).
    [{ preset: "custom", from: "2024-03-30", to: "2024-03-31" }, "2024-03-29T23:00:00.000Z", "2024-03-31T22:00:00.000Z"],
    [{ preset: "custom", from: "", to: "2024-10-27" }, null, "2024-10-27T23:00:00.000Z"],
    [{ preset: "custom", from: "2024-02-30", to: "" }, null, null],
  ] as const)("%j", (range, from, to) => {
    expect(wireBounds(boundsOf({ ...range }, NOW))).toEqual({ fromDate: from, toDate: to });
  });

  it("the window's days include the chosen last day", () => {
    const b = boundsOf({ preset: "custom", from: "2024-10-26", to: "2024-10-27" }, NOW);
    const { first, last } = windowDays(b);
    expect([ymdOf(first!), ymdOf(last!)]).toEqual(["2024-10-26", "2024-10-27"]);
  });

  it.each([
    [{ preset: "all", from: "", to: "" }, "all time"],
    [{ preset: "30d", from: "", to: "" }, "last 30 days"],
    [{ preset: "custom", from: "2024-03-01", to: "" }, "Mar 1, 2024 → today"],
    [{ preset: "custom", from: "", to: "2024-03-05" }, "the beginning → Mar 5, 2024"],
  ] as const)("range text of %j", (r, text) => expect(rangeText({ ...r })).toBe(text));
});

describe("the stored range", () => {
  beforeEach(() => localStorage.clear());
  it.each([
    [null, { preset: "all", from: "", to: "" }],
    ["not json", { preset: "all", from: "", to: "" }],
    [JSON.stringify({ preset: "30d", from: "", to: 3 }), { preset: "all", from: "", to: "" }],
    [JSON.stringify({ preset: "", from: "", to: "" }), { preset: "all", from: "", to: "" }],
    [JSON.stringify({ preset: "custom", from: "2024-01-01", to: "" }), { preset: "custom", from: "2024-01-01", to: "" }],
  ])("%j reads as %j", (raw, expected) => {
    if (raw !== null) localStorage.setItem(KEYS.dateRange, raw);
    expect(readStoredRange()).toEqual(expected);
  });
});
