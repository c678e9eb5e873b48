import { beforeEach, describe, expect, it, vi } from "vitest";
import { __resetAnalyticsForTests, identifyUser, initAnalytics, resetAnalytics, trackEvent, type AnalyticsClient } from "./analytics";

const KEY = "phc_" + "a".repeat(44);

function client(over: Partial<AnalyticsClient> = {}): AnalyticsClient & { capture: ReturnType<typeof vi.fn> } {
  return { capture: vi.fn(), identify: vi.fn(), reset: vi.fn(), ...over } as never;
}

beforeEach(() => {
  __resetAnalyticsForTests();
  vi.restoreAllMocks();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

describe("analytics", () => {
  it.each([
    [undefined, "https://a.example"],
    [KEY, undefined],
    ["short", "https://a.example"],
  ])("stays off with key %j and host %j", (key, host) => {
    const c = client();
    initAnalytics(key, host, () => c);
    trackEvent("login_clicked");
    identifyUser("1", { email: "e", name: "n" });
    resetAnalytics();
    expect(c.capture).not.toHaveBeenCalled();
    expect(c.identify).not.toHaveBeenCalled();
  });

  it("sends events without device identifiers, names or addresses", () => {
    const c = client();
    initAnalytics(KEY, "https://a.example", () => c);
    trackEvent("delete_backup_clicked", { udid: "00008030-XYZ", deviceName: "Ann's iPhone", source: "sidebar" });
    expect(c.capture).toHaveBeenCalledWith("delete_backup_clicked", { source: "sidebar" });
    identifyUser("42", { email: "ann@example.com", name: "Ann" });
    expect(c.identify).toHaveBeenCalledWith("42");
  });

  it("never lets a client failure reach the caller", async () => {
    const c = client({
      capture: vi.fn(() => Promise.reject(new Error("offline"))),
      identify: vi.fn(() => {
        throw new Error("boom");
      }),
      reset: vi.fn(() => {
        throw new Error("boom");
      }),
    });
    initAnalytics(KEY, "https://a.example", () => c);
    expect(() => trackEvent("x")).not.toThrow();
    expect(() => identifyUser("1", { email: "", name: "" })).not.toThrow();
    expect(() => resetAnalytics()).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
    expect(console.warn).toHaveBeenCalled();
  });
});
