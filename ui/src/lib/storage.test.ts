import { beforeEach, describe, expect, it, vi } from "vitest";
import { dropLegacyLocalSelection, getJson, KEYS, setJson, setRaw } from "./storage";
import { persistUser, readCachedUser } from "../context/UserContext";

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.restoreAllMocks();
});

describe("storage keys", () => {
  it("uses the fixed key names", () => {
    expect(KEYS).toEqual({
      theme: "qm-theme",
      userCache: "qm_user_cache",
      hasSyncData: "qm_has_sync_data",
      dateRange: "qm_date_range_v1",
      selectiveFirstRunDismissed: "qm_selective_firstrun_dismissed",
      lastRoute: "quillmark:lastRoute:v1",
      backupComplete: "quillmark:backupComplete:v1",
      syncState: "quillmark:syncState:v1",
      selection: "qm_selection_v1",
    });
  });

  it("ignores storage failures on read and write", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(() => setRaw("local", KEYS.theme, "dark")).not.toThrow();
    expect(() => setJson("session", KEYS.lastRoute, "/x")).not.toThrow();
    expect(getJson("local", KEYS.userCache)).toBeNull();
  });

  it("reads malformed JSON as nothing", () => {
    localStorage.setItem(KEYS.userCache, "{broken");
    expect(getJson("local", KEYS.userCache)).toBeNull();
  });

  it("drops a chat selection that older versions left in local storage", () => {
    localStorage.setItem(KEYS.selection, "{}");
    sessionStorage.setItem(KEYS.selection, '{"p":{}}');
    dropLegacyLocalSelection();
    expect(localStorage.getItem(KEYS.selection)).toBeNull();
    expect(sessionStorage.getItem(KEYS.selection)).toBe('{"p":{}}');
  });
});

describe("user cache", () => {
  it.each([
    [{ id: "1", name: "Ann", email: "a@b.co" }, { id: "1", name: "Ann", email: "a@b.co" }],
    [{ id: 1, name: "Ann", email: "a@b.co" }, null],
    [{ id: "1", name: "Ann" }, null],
    [["1", "Ann", "a@b.co"], null],
    ["text", null],
  ])("reads %j as %j", (stored, expected) => {
    localStorage.setItem(KEYS.userCache, JSON.stringify(stored));
    expect(readCachedUser()).toEqual(expected);
  });

  it("stores exactly id, name and email on sign-in", () => {
    persistUser({ id: "1", name: "Ann", email: "a@b.co", extra: "x" } as never);
    expect(JSON.parse(localStorage.getItem(KEYS.userCache)!)).toEqual({ id: "1", name: "Ann", email: "a@b.co" });
  });

  it("clears the cached user, both chat selections and the home choice on sign-out, and nothing else", () => {
    localStorage.setItem(KEYS.userCache, "{}");
    localStorage.setItem(KEYS.selection, "{}");
    sessionStorage.setItem(KEYS.selection, "{}");
    localStorage.setItem(KEYS.hasSyncData, "1");
    localStorage.setItem(KEYS.theme, "dark");
    localStorage.setItem(KEYS.dateRange, "{}");
    persistUser(null);
    expect(localStorage.getItem(KEYS.userCache)).toBeNull();
    expect(localStorage.getItem(KEYS.selection)).toBeNull();
    expect(sessionStorage.getItem(KEYS.selection)).toBeNull();
    expect(localStorage.getItem(KEYS.hasSyncData)).toBeNull();
    expect(localStorage.getItem(KEYS.theme)).toBe("dark");
    expect(localStorage.getItem(KEYS.dateRange)).toBe("{}");
  });
});
