import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);
const { createWindowReveal, mergeUser, restoreSession } = await import("./sessionRestore");

beforeEach(() => {
  fake.reset();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

const cached = { id: "c1", name: "Cached Name", email: "cached@x.co" };

describe("user from the restored session", () => {
  it.each([
    [{ id: "p1", first_name: "Ann", last_name: "Lee", email: "ann@x.co" }, { user_id: "s1", user_name: "S" }, cached, { id: "p1", name: "Ann Lee", email: "ann@x.co" }],
    [{ id: "", first_name: "", last_name: "Lee", email: "" }, { user_id: "s1", user_name: "S" }, cached, { id: "s1", name: "Lee", email: "cached@x.co" }],
    [null, { user_id: null, user_name: null }, cached, cached],
    [null, { user_id: "s1", user_name: "Sam" }, null, { id: "s1", name: "Sam", email: "" }],
    [{ id: 7 }, {}, null, { id: "", name: "", email: "" }],
  ])("profile %j, session %j, cache %j", (profile, session, c, expected) => {
    expect(mergeUser(profile, session, c)).toEqual(expected);
  });
});

describe("restoreSession", () => {
  const run = (answers: Record<string, unknown>, path = "/sign-in") => {
    const setUser = vi.fn();
    const goHome = vi.fn();
    const call = vi.fn(async (name: string) => {
      const a = answers[name];
      if (a instanceof Error) throw a;
      return a;
    });
    return restoreSession({ call: call as never, cached, setUser, currentPath: () => path, goHome }).then(() => ({ setUser, goHome, call }));
  };

  it("signs out quietly when there is no session", async () => {
    const { setUser, goHome, call } = await run({ get_current_session: null });
    expect(setUser).toHaveBeenCalledWith(null);
    expect(goHome).not.toHaveBeenCalled();
    expect(call).toHaveBeenCalledTimes(1);
  });

  it("keeps the cached user when the session cannot be read", async () => {
    const { setUser, goHome } = await run({ get_current_session: new Error("keychain locked") });
    expect(setUser).not.toHaveBeenCalled();
    expect(goHome).not.toHaveBeenCalled();
  });

  it("restores without a profile and leaves sign-in for the home route", async () => {
    const { setUser, goHome } = await run({ get_current_session: { user_id: "s1", user_name: "Sam" }, get_user_profile: new Error("offline") });
    expect(setUser).toHaveBeenCalledWith({ id: "s1", name: "Sam", email: "cached@x.co" });
    expect(goHome).toHaveBeenCalledTimes(1);
  });

  it("stays on a screen other than sign-in", async () => {
    const { goHome } = await run({ get_current_session: { user_id: "s1" }, get_user_profile: {} }, "/device");
    expect(goHome).not.toHaveBeenCalled();
  });
});

describe("window reveal", () => {
  it("shows and focuses the window once however often it is asked", async () => {
    const show = vi.fn(async () => null);
    const focus = vi.fn(async () => null);
    const reveal = createWindowReveal(show, focus);
    await reveal();
    await reveal();
    expect(show).toHaveBeenCalledTimes(1);
    expect(focus).toHaveBeenCalledTimes(1);
  });

  it("logs a failure and does not try again", async () => {
    const show = vi.fn(async () => Promise.reject(new Error("no window")));
    const reveal = createWindowReveal(show, vi.fn());
    await reveal();
    await reveal();
    expect(show).toHaveBeenCalledTimes(1);
    expect(console.warn).toHaveBeenCalledWith("window.show/setFocus failed", expect.anything());
  });
});
