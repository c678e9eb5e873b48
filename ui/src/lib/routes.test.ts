import { beforeEach, describe, expect, it, vi } from "vitest";
import { homeRoute, initialRoute, restorableLastRoute } from "./routes";
import { KEYS } from "./storage";

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.restoreAllMocks();
});

describe("homeRoute", () => {
  it.each([
    [null, "/sync-history"],
    ["0", "/discovery"],
    ["1", "/sync-history"],
    ['"0"', "/sync-history"],
    ["", "/sync-history"],
  ])("with qm_has_sync_data %j is %s", (value, expected) => {
    if (value !== null) localStorage.setItem(KEYS.hasSyncData, value);
    expect(homeRoute()).toBe(expected);
  });
});

describe("last route", () => {
  it.each([
    ["/discovery", "/discovery"],
    ["/device", "/device"],
    ["/stats", "/stats"],
    ["/help", "/help"],
    ["/sync-history", "/sync-history"],
    ["/connecting", null],
    ["/sync", null],
    ["/sign-in", null],
    ["/selective-chats", null],
    ["/nowhere", null],
  ])("%s is taken back as %s", (last, expected) => {
    sessionStorage.setItem(KEYS.lastRoute, last);
    expect(restorableLastRoute()).toBe(expected);
  });

  it.each([
    [{ backupPath: "/b/1", udid: "u", durationSec: 3 }, "/selective-chats"],
    [{ backupPath: "", udid: "u", durationSec: 3 }, null],
    [{ udid: "u" }, null],
    ["not json{", null],
  ])("the source selection comes back only with a backup record %j", (rec, expected) => {
    sessionStorage.setItem(KEYS.lastRoute, "/selective-chats");
    sessionStorage.setItem(KEYS.backupComplete, typeof rec === "string" ? rec : JSON.stringify(rec));
    expect(restorableLastRoute()).toBe(expected);
  });
});

describe("initialRoute", () => {
  it("is sign-in without a cached user, whatever the last route", () => {
    sessionStorage.setItem(KEYS.lastRoute, "/discovery");
    expect(initialRoute()).toBe("/sign-in");
  });

  it("is the last route with a cached user, else the home route", () => {
    localStorage.setItem(KEYS.userCache, JSON.stringify({ id: "1", name: "A", email: "a@b.co" }));
    sessionStorage.setItem(KEYS.lastRoute, "/device");
    expect(initialRoute()).toBe("/device");
    sessionStorage.setItem(KEYS.lastRoute, "/sync");
    localStorage.setItem(KEYS.hasSyncData, "0");
    expect(initialRoute()).toBe("/discovery");
  });

  it("is sign-in when storage fails", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(initialRoute()).toBe("/sign-in");
  });
});
