import { describe, expect, it } from "vitest";
import { MODEL_NAMES, modelName } from "./modelNames";

describe("model names", () => {
  it("knows the 58 identifiers, each once", () => {
    expect(MODEL_NAMES.size).toBe(58);
  });
  it.each([
    ["iPhone1,1", "iPhone"],
    ["iPhone3,3", "iPhone 4"],
    ["iPhone8,4", "iPhone SE (1st generation)"],
    ["iPhone10,6", "iPhone X"],
    ["iPhone12,8", "iPhone SE (2nd generation)"],
    ["iPhone14,2", "iPhone 13 Pro"],
    ["iPhone14,6", "iPhone SE (3rd generation)"],
    ["iPhone17,1", "iPhone 16 Pro"],
    ["iPhone17,5", "iPhone 16e"],
    ["iPhone99,1", "iPhone99,1"],
    ["iPad8,1", "iPad8,1"],
    ["", "—"],
    [null, "—"],
    [undefined, "—"],
  ])("%j is shown as %j", (id, name) => {
    expect(modelName(id)).toBe(name);
  });
});
