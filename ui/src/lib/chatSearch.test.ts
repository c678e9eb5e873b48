import { describe, expect, it } from "vitest";
import { highlightParts, matchChat, memberNumber, searchTerm } from "./chatSearch";

const group = {
  displayName: "Book club",
  identifier: "chat123456",
  members: [
    { name: "Ann Lee", identifier: "+44 7700 900123" },
    { name: null, identifier: "447911123456@s.whatsapp.net" },
  ],
};

describe("chat search", () => {
  it.each([
    ["book", true, []],
    ["  BOOK CLUB ", true, []],
    ["ann", true, ["Ann Lee"]],
    // Dialled with the "00" international prefix, the number still finds the "+" one.
    ["0044 7700 900123", true, ["Ann Lee"]],
    ["07700 900123", true, ["Ann Lee"]],
    ["7911123456", true, ["447911123456"]],
    // Fewer than three digits are only matched as text.
    ["12", true, []],
    ["99", false, []],
    ["0099", false, []],
    ["zebra", false, []],
  ])("%j", (term, matched, via) => {
    const m = matchChat(group, searchTerm(term));
    expect(m.matched).toBe(matched);
    if (matched) expect(m.viaMembers).toEqual(via);
  });

  it("splits names around the term without markup", () => {
    expect(highlightParts("<b>Ann</b> & ann", "ANN")).toEqual([
      { text: "<b>", hit: false },
      { text: "Ann", hit: true },
      { text: "</b> & ", hit: false },
      { text: "ann", hit: true },
    ]);
    expect(highlightParts("Ann", "")).toEqual([{ text: "Ann", hit: false }]);
  });

  it.each([
    ["447911123456@s.whatsapp.net", "447911123456"],
    ["447911123456@c.us", "447911123456"],
    ["1203630@g.us", "1203630"],
    ["99887766@lid", null],
    ["+1 555 0100", "+1 555 0100"],
  ])("member %s shows %j", (id, shown) => {
    expect(memberNumber(id)).toBe(shown);
  });
});
