import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "./test/fakeBridge";

vi.mock("./bridge", async () => (await import("./test/fakeBridge")).bridgeModule);
const { App, sessionExpiredToast, ACCOUNT_DELETED_TEXT, SESSION_EXPIRED_TEXT } = await import("./App");
const { ThemeProvider } = await import("./context/ThemeContext");
const { __resetSessionRestoreForTests } = await import("./hooks/useSessionRestore");
const { __resetDiscoveryForTests } = await import("./screens/Discovery");
const { toastStore } = await import("./lib/toasts");
const { KEYS } = await import("./lib/storage");

const USER = { id: "u1", name: "Ann Lee", email: "ann@example.com" };

function phoneScreensAnswer() {
  fake.answer("list_existing_backups", []);
  fake.answer("count_pending_failed_attachments", 0);
  fake.answer("check_env", { appleDriverInstalled: true, usbmuxdReachable: true });
  fake.answer("start_device_polling", null);
  fake.answer("take_update_outcome", null);
  fake.answer("shell:updater/check", { available: false });
  fake.answer("shell:app/version", "1.4.0");
  fake.answer("log_from_frontend", null);
}

function renderApp(initialEntry?: string) {
  return render(
    <ThemeProvider>
      <App initialEntry={initialEntry} />
    </ThemeProvider>,
  );
}

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  sessionStorage.clear();
  toastStore.clear();
  __resetSessionRestoreForTests();
  __resetDiscoveryForTests();
  for (const m of ["info", "warn", "error", "debug"] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
  phoneScreensAnswer();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("routes and guard", () => {
  it.each(["/source", "/nowhere", "/discovery"])("%s without a signed-in user shows sign-in", async (path) => {
    fake.inShell = false;
    renderApp(path);
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
  });

  it("/source shows sign-in even for a signed-in user", async () => {
    fake.inShell = false;
    localStorage.setItem(KEYS.userCache, JSON.stringify(USER));
    renderApp("/source");
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
  });

  it("/dashboard becomes the home route", async () => {
    fake.inShell = false;
    localStorage.setItem(KEYS.userCache, JSON.stringify(USER));
    localStorage.setItem(KEYS.hasSyncData, "0");
    renderApp("/dashboard");
    expect(await screen.findByText("Looking for devices")).toBeInTheDocument();
  });

  it("records every route change as the last route", async () => {
    fake.inShell = false;
    localStorage.setItem(KEYS.userCache, JSON.stringify(USER));
    renderApp("/help");
    await screen.findByRole("heading", { name: "Help" });
    expect(sessionStorage.getItem(KEYS.lastRoute)).toBe("/help");
  });
});

describe("session restore", () => {
  it("with a session but no cached user, replaces sign-in by the home route without showing the form", async () => {
    localStorage.setItem(KEYS.hasSyncData, "0");
    fake.answer("get_current_session", { user_id: "s1", user_name: "Sam" });
    fake.answer("get_user_profile", { id: "p1", first_name: "Ann", last_name: "Lee", email: "ann@example.com" });
    renderApp();
    expect(screen.queryByText("Welcome back")).toBeNull();
    expect(await screen.findByText("Looking for devices")).toBeInTheDocument();
    expect(JSON.parse(localStorage.getItem(KEYS.userCache)!)).toEqual({ ...USER, id: "p1" });
    await waitFor(() => expect(fake.shellCalls.filter((c) => c.op === "window/show")).toHaveLength(1));
  });

  it("with a cached user but no session, goes to sign-in without a toast", async () => {
    localStorage.setItem(KEYS.userCache, JSON.stringify(USER));
    sessionStorage.setItem(KEYS.lastRoute, "/device");
    fake.answer("get_current_session", null);
    renderApp();
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
    expect(localStorage.getItem(KEYS.userCache)).toBeNull();
    expect(toastStore.list()).toHaveLength(0);
  });

  it("when the session cannot be read, keeps the cached user signed in", async () => {
    localStorage.setItem(KEYS.userCache, JSON.stringify(USER));
    localStorage.setItem(KEYS.hasSyncData, "0");
    fake.answer("get_current_session", () => Promise.reject({ kind: "Internal", message: "keychain" }));
    renderApp();
    expect(await screen.findByText("Looking for devices")).toBeInTheDocument();
    expect(screen.getByText("Ann Lee")).toBeInTheDocument();
  });
});

describe("session expiry", () => {
  it.each([
    ["account_deleted", ACCOUNT_DELETED_TEXT, 8000],
    ["expired", SESSION_EXPIRED_TEXT, 5000],
    [undefined, SESSION_EXPIRED_TEXT, 5000],
  ])("reason %j shows its toast", (reason, text, duration) => {
    expect(sessionExpiredToast(reason)).toEqual({ message: text, duration });
  });

  it("signs out, shows the toast and returns to sign-in", async () => {
    localStorage.setItem(KEYS.userCache, JSON.stringify(USER));
    localStorage.setItem(KEYS.hasSyncData, "0");
    fake.answer("get_current_session", { user_id: "u1" });
    fake.answer("get_user_profile", { id: "u1", first_name: "Ann", last_name: "Lee", email: "ann@example.com" });
    fake.answer("logout", () => Promise.reject(new Error("already gone")));
    renderApp();
    await screen.findByText("Looking for devices");
    await waitFor(() => expect(fake.listenerCount("auth://session-expired")).toBe(1));
    act(() => fake.emit("auth://session-expired", { reason: "account_deleted" }));
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
    expect(screen.getByText(ACCOUNT_DELETED_TEXT)).toBeInTheDocument();
    expect(fake.called("logout")).toHaveLength(1);
    expect(localStorage.getItem(KEYS.userCache)).toBeNull();
  });
});

describe("sign-in", () => {
  it("shows the first failure of each field and sends nothing", async () => {
    fake.answer("get_current_session", null);
    renderApp();
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText("Email"), "ann@");
    await user.type(screen.getByLabelText("Password"), "short");
    await user.click(screen.getByRole("button", { name: "Sign in to Quillmark" }));
    expect(screen.getByText("Enter a valid email address")).toBeInTheDocument();
    expect(screen.getByText("Password must be at least 8 characters")).toBeInTheDocument();
    expect(fake.called("login")).toHaveLength(0);
  });

  it("signs in, builds the user from the profile and lands on discovery for an account without runs", async () => {
    fake.answer("get_current_session", null);
    fake.answer("login", { user_id: null });
    fake.answer("get_user_profile", { id: "p9", first_name: "", last_name: "", email: "" });
    fake.answer("list_sync_runs", []);
    renderApp();
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText("Email"), "ann@example.com");
    await user.type(screen.getByLabelText("Password"), "password123");
    await user.click(screen.getByRole("button", { name: "Sign in to Quillmark" }));
    expect(await screen.findByText("Looking for devices")).toBeInTheDocument();
    expect(fake.called("login")[0].args).toEqual({ email: "ann@example.com", password: "password123" });
    expect(fake.called("list_sync_runs")[0].args).toEqual({ limit: 50 });
    expect(JSON.parse(localStorage.getItem(KEYS.userCache)!)).toEqual({ id: "p9", name: "ann@example.com", email: "ann@example.com" });
    expect(localStorage.getItem(KEYS.hasSyncData)).toBe("0");
  });

  it("shows the friendly text of a failed sign-in", async () => {
    fake.answer("get_current_session", null);
    fake.answer("login", () => Promise.reject({ kind: "Auth", code: "auth.invalid_credentials", message: "Invalid" }));
    renderApp();
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText("Email"), "ann@example.com");
    await user.type(screen.getByLabelText("Password"), "password123");
    await user.click(screen.getByRole("button", { name: "Sign in to Quillmark" }));
    expect(await screen.findByText("Email or Password is incorrect")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Sign in to Quillmark" })).toBeEnabled();
  });
});
