import { describe, expect, it } from "vitest";
import { placeCard, TOUR_STEPS } from "./tour";

describe("tour card placement", () => {
  const view = { width: 1000, height: 700 };
  it.each([
    ["below when it fits", { left: 400, top: 100, width: 200, height: 40 }, { left: 340, top: 158 }],
    ["above when below does not fit", { left: 400, top: 600, width: 200, height: 40 }, { left: 340, top: 382 }],
    ["at the bottom when neither fits", { left: 400, top: 100, width: 200, height: 500 }, { left: 340, top: 488 }],
    ["kept inside on the left", { left: 0, top: 100, width: 40, height: 40 }, { left: 12, top: 158 }],
    ["kept inside on the right", { left: 980, top: 100, width: 20, height: 40 }, { left: 668, top: 158 }],
  ])("%s", (_n, el, pos) => {
    expect(placeCard(el, 200, view)).toEqual(pos);
  });

  it("ends on the help item of the statistics page", () => {
    expect(TOUR_STEPS.filter((s) => s.route === "/stats").map((s) => s.target)).toEqual(["stats-summary", "stats-view-chats", "nav-help"]);
  });
});
