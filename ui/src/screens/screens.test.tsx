import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);
const { BackupProvider } = await import("../context/BackupContext");
const { UserProvider } = await import("../context/UserContext");
const { ThemeProvider } = await import("../context/ThemeContext");
const { RunProviders } = await import("../context/RunContexts");
const { Discovery, __resetDiscoveryForTests } = await import("./Discovery");
const { DeviceDetected } = await import("./DeviceDetected");
const { Connecting } = await import("./Connecting");
const { Sidebar } = await import("../components/Sidebar");
const { toastStore } = await import("../lib/toasts");
const { KEYS } = await import("../lib/storage");
const { NO_DIALOG_BACKUP_TEXT } = await import("../lib/noDialog");

const GIB = 1024 ** 3;
const DEVICE = {
  udid: "u1",
  name: "Ann's iPhone",
  ios: "17.4",
  productType: "iPhone15,2",
  buildVersion: "21E219",
  paired: true,
  willEncrypt: false,
  deviceTotalBytes: 100 * GIB,
  deviceFreeBytes: 40 * GIB,
};

function Where() {
  const l = useLocation();
  return <p data-testid="where">{l.pathname}</p>;
}

function mount(path: string, node: ReactNode, state?: unknown) {
  return render(
    <ThemeProvider>
      <UserProvider>
        <BackupProvider>
          <RunProviders>
            <MemoryRouter initialEntries={[{ pathname: path, state }]}>
              <Routes>
                <Route path="*" element={<Where />} />
              </Routes>
              <Routes>
                <Route path={path} element={node} />
              </Routes>
            </MemoryRouter>
          </RunProviders>
        </BackupProvider>
      </UserProvider>
    </ThemeProvider>,
  );
}

const where = () => screen.getByTestId("where").textContent;

async function deviceStatus(state: string, device: unknown = DEVICE) {
  await waitFor(() => expect(fake.listenerCount("device-status")).toBeGreaterThan(0));
  act(() => fake.emit("device-status", { state, device, errorCode: null, errorDetail: null }));
}

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  sessionStorage.clear();
  toastStore.clear();
  __resetDiscoveryForTests();
  for (const m of ["info", "warn", "error", "debug"] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
  fake.answer("log_from_frontend", null);
  fake.answer("start_device_polling", null);
  fake.answer("stop_device_polling", null);
  fake.answer("check_env", { appleDriverInstalled: true, usbmuxdReachable: true });
  fake.answer("count_pending_failed_attachments", 0);
  fake.answer("list_existing_backups", []);
  fake.answer("validate_pair", { valid: true, reason: null });
  fake.answer("get_backup_dir", "/home/ann/Quillmark");
  fake.answer("validate_existing_backup", () => Promise.reject({ kind: "Parse", message: "no Manifest.db" }));
  fake.answer("check_disk_space", { freeBytes: 500 * GIB, totalBytes: 1000 * GIB });
  fake.answer("start_backup", null);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("discovery", () => {
  it("jumps once per start to the source selection when a backup is on disk", async () => {
    fake.answer("list_existing_backups", [{ backupPath: "/b/u1", udid: "u1", takenAt: "2026-01-01T00:00:00Z", deviceName: "P" }]);
    mount("/discovery", <Discovery />);
    await waitFor(() => expect(where()).toBe("/selective-chats"));
    expect(JSON.parse(sessionStorage.getItem(KEYS.backupComplete)!)).toEqual({ backupPath: "/b/u1", udid: "existing-backup", durationSec: 0 });
    cleanup();
    mount("/discovery", <Discovery />);
    await screen.findByText("Trouble connecting?");
    expect(where()).toBe("/discovery");
  });

  it("asks for the phone instead when a fresh backup is wanted", async () => {
    fake.answer("list_existing_backups", [{ backupPath: "/b/u1", udid: "u1", takenAt: "x", deviceName: "P" }]);
    mount("/discovery", <Discovery />, { freshBackup: true });
    expect(await screen.findByText("Connect your iPhone.")).toBeInTheDocument();
    expect(where()).toBe("/discovery");
    expect(fake.called("list_existing_backups")).toHaveLength(0);
  });

  it("tells of attachments waiting from an earlier run", async () => {
    fake.answer("count_pending_failed_attachments", 3);
    mount("/discovery", <Discovery />);
    await waitFor(() => expect(toastStore.list().map((t) => t.message)).toEqual(["Picking up 3 attachments from a previous run on next sync…"]));
  });

  it("goes to the device screen once the phone is ready, pairing or locked", async () => {
    mount("/discovery", <Discovery />);
    await deviceStatus("detecting");
    expect(await screen.findByText("CONNECTING TO YOUR IPHONE…")).toBeInTheDocument();
    await deviceStatus("locked");
    await waitFor(() => expect(where()).toBe("/device"));
  });

  it("shows the helper notice when check_env fails", async () => {
    fake.answer("check_env", () => Promise.reject({ kind: "Device", message: "sidecar missing" }));
    mount("/discovery", <Discovery />);
    expect(await screen.findByText("Quillmark couldn't start its iPhone helper.")).toBeInTheDocument();
  });

  it("Use existing backup without a window to show the folder picker says why and what works", async () => {
    fake.answer("shell:dialog/open_folder", () => Promise.reject({ kind: "Shell", code: "shell.no_dialog", message: "No dialog can open here." }));
    mount("/discovery", <Discovery />);
    fireEvent.click(await screen.findByRole("button", { name: "Use existing backup" }));
    await waitFor(() => expect(toastStore.list()).toHaveLength(1));
    expect(toastStore.list()[0]).toMatchObject({ message: NO_DIALOG_BACKUP_TEXT, tone: "error", duration: 7000 });
    expect(fake.called("validate_existing_backup")).toHaveLength(0);
    expect(where()).toBe("/discovery");
  });

  it("Rescan restarts polling and waits 2500 ms before it can be pressed again", async () => {
    mount("/discovery", <Discovery />);
    const btn = await screen.findByRole("button", { name: "Rescan" });
    vi.useFakeTimers();
    await act(async () => fireEvent.click(btn));
    expect(screen.getByRole("button", { name: "Rescanning…" })).toBeDisabled();
    expect(fake.called("stop_device_polling")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(2499));
    expect(screen.getByRole("button", { name: "Rescanning…" })).toBeDisabled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByRole("button", { name: "Rescan" })).toBeEnabled();
  });
});

describe("device found", () => {
  it.each([
    ["needs_pairing", {}, "Pair Ann's iPhone", true],
    ["locked", {}, "Unlock your iPhone", false],
    ["ready", { willEncrypt: true }, "Disable encryption & continue", true],
    ["ready", {}, "Connect Ann's iPhone", true],
  ])("in the state %s (%j) the primary button reads %j", async (state, over, label, enabled) => {
    mount("/device", <DeviceDetected />);
    await deviceStatus(state, { ...DEVICE, ...over });
    const b = await screen.findByRole("button", { name: label });
    expect(b.hasAttribute("disabled")).toBe(!enabled);
  });

  // A locked or untrusted phone tells nothing about itself; the program sends its
  // identifier alone, and the screen shows it with the step it needs.
  const KNOWN_BY_ID = { udid: "u9", name: "", ios: "", productType: "", buildVersion: null, paired: false, willEncrypt: false };
  it("shows an untrusted phone known by its identifier with Pair", async () => {
    fake.answer("pair_device", { paired: true });
    mount("/device", <DeviceDetected />);
    await deviceStatus("needs_pairing", KNOWN_BY_ID);
    fireEvent.click(await screen.findByRole("button", { name: "Pair iPhone" }));
    await waitFor(() => expect(fake.called("pair_device")[0]?.args).toEqual({ udid: "u9" }));
    expect(screen.getByText("● NEEDS PAIRING")).toBeInTheDocument();
    expect(screen.queryByText("No device connected")).toBeNull();
  });

  it("shows a locked phone known by its identifier with Unlock", async () => {
    mount("/device", <DeviceDetected />);
    await deviceStatus("locked", KNOWN_BY_ID);
    expect(await screen.findByRole("button", { name: "Unlock your iPhone" })).toBeDisabled();
    expect(screen.getByText("● DEVICE LOCKED")).toBeInTheDocument();
  });

  it.each([
    ["locked", "Unlock your iPhone to continue."],
    ["needs_pairing", "Tap Trust on your iPhone, then try again."],
  ])("in the state %s without any record it says what the phone needs", async (state, text) => {
    mount("/device", <DeviceDetected />);
    await deviceStatus(state, null);
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.queryByText("No device connected")).toBeNull();
  });

  it("offers a re-pair when the pairing record is stale", async () => {
    fake.answer("validate_pair", { valid: false, reason: "host key mismatch" });
    mount("/device", <DeviceDetected />);
    await deviceStatus("ready");
    expect(await screen.findByRole("button", { name: "Re-pair Ann's iPhone" })).toBeInTheDocument();
    expect(screen.getByText("Pairing record looks stale (host key mismatch). Re-pair to continue safely.")).toBeInTheDocument();
    expect(screen.getByText("● CONNECTED · iOS 17.4 · iPhone 14 Pro")).toBeInTheDocument();
  });

  it("shows the disk panel when this computer has less free space than the phone holds", async () => {
    fake.answer("check_disk_space", { freeBytes: 10 * GIB, totalBytes: 100 * GIB });
    mount("/device", <DeviceDetected />);
    await deviceStatus("ready");
    expect(await screen.findByText("Disk space may run short")).toBeInTheDocument();
  });

  it("makes no disk check when the phone has an earlier backup here", async () => {
    fake.answer("validate_existing_backup", null);
    mount("/device", <DeviceDetected />);
    await deviceStatus("ready");
    await waitFor(() => expect(fake.called("validate_existing_backup")[0]?.args).toEqual({ backupPath: "/home/ann/Quillmark/u1" }));
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.called("check_disk_space")).toHaveLength(0);
  });

  it("Connect warns about little headroom, starts the backup and moves on", async () => {
    fake.answer("check_disk_space", { freeBytes: 64.9 * GIB, totalBytes: 100 * GIB });
    mount("/device", <DeviceDetected />);
    await deviceStatus("ready");
    fireEvent.click(await screen.findByRole("button", { name: "Connect Ann's iPhone" }));
    await waitFor(() => expect(where()).toBe("/connecting"));
    expect(fake.called("start_backup")[0].args).toEqual({ udid: "u1", full: false });
    expect(toastStore.list().map((t) => t.message)).toEqual([
      "Low disk space — backup may need up to ~60.0 GB and you have 64.9 GB free, only ~4.9 GB of headroom.",
      "Starting backup… your iPhone may ask for a password.",
    ]);
  });

  it("shows why a backup could not start, under the card", async () => {
    fake.answer("start_backup", () => Promise.reject({ kind: "Device", code: "device.sidecar", message: "A backup is already running" }));
    mount("/device", <DeviceDetected />);
    await deviceStatus("ready");
    fireEvent.click(await screen.findByRole("button", { name: "Connect Ann's iPhone" }));
    expect(await screen.findByText("A backup is already running")).toBeInTheDocument();
    expect(where()).toBe("/device");
  });

  it("goes back to discovery when the phone is gone", async () => {
    mount("/device", <DeviceDetected />);
    await deviceStatus("ready");
    await deviceStatus("disconnected", null);
    await waitFor(() => expect(where()).toBe("/discovery"));
  });
});

describe("backing up", () => {
  async function arrive() {
    mount("/connecting", <Connecting />);
    await deviceStatus("ready");
    await waitFor(() => expect(fake.listenerCount("backup-error")).toBe(1));
  }

  it("starts a backup on arrival when none is under way", async () => {
    await arrive();
    await waitFor(() => expect(fake.called("start_backup")).toHaveLength(1));
    expect(screen.getByText("Starting backup…")).toBeInTheDocument();
  });

  it.each([
    [{ errorCode: "DeviceLocked", detail: "", isRetryable: true }, "iPhone is locked", "Try again", "Unlock your iPhone to continue the backup."],
    [{ errorCode: "Weird", detail: "[Errno 28] No space left on device", isRetryable: true }, "Not enough space on this computer", "Try again", null],
    [{ errorCode: "ConnectionTerminated", detail: "x", isRetryable: false }, "Backup failed", null, null],
  ])("shows the error view for %j", async (err, header, retry, toast) => {
    await arrive();
    act(() => fake.emit("backup-error", err));
    expect(await screen.findByText(header)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Back to device" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Try again" }) !== null).toBe(retry !== null);
    expect(toastStore.list().some((t) => t.message === toast)).toBe(toast !== null);
  });

  // The phone unplugged mid-backup: the backup fails and the phone is gone, so the screen
  // has no "Try again"; its texts name none, nor the program's own parts.
  it("a phone unplugged mid-backup leads to the step the screen has", async () => {
    await arrive();
    act(() => fake.emit("backup-progress", { phase: "copying", percent: 30, mode: "full" }));
    await deviceStatus("disconnected", null);
    act(() => fake.emit("backup-error", { errorCode: "DeviceDisconnectedOrTimeout", detail: "sidecar: link lost", isRetryable: true }));
    expect(await screen.findByText("Backup failed")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(screen.getByRole("button", { name: "Back to device" })).toBeInTheDocument();
    const text = document.querySelector(".page")!.textContent!;
    expect(text).not.toMatch(/try again/i);
    expect(text).not.toMatch(/sidecar/i);
    expect(text).toContain("Back to device and start the backup again");
  });

  it("opens the password dialog by itself for the password class", async () => {
    await arrive();
    act(() => fake.emit("backup-error", { errorCode: "EncryptedBackupPasswordRequired", detail: "", isRetryable: true }));
    expect(await screen.findByText("Password required")).toBeInTheDocument();
    expect(screen.getByLabelText("iPhone backup password")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Enter password" })).toBeInTheDocument();
  });

  it("shows the reconnect notice until progress moves again, then leads on when the backup finishes", async () => {
    await arrive();
    act(() => fake.emit("backup-progress", { phase: "copying", percent: 0, mode: "full" }));
    act(() => fake.emit("backup-reconnecting", { attempt: 2, maxAttempts: 5, errorCode: "ConnectionTerminated" }));
    expect(await screen.findByText(/^Reconnecting to your iPhone — attempt 2 of 5\./)).toBeInTheDocument();
    expect(screen.getByText("RECONNECTING")).toBeInTheDocument();
    expect(screen.getByText("FULL BACKUP")).toBeInTheDocument();
    act(() => fake.emit("backup-progress", { phase: "copying", percent: 41, mode: "full" }));
    expect(screen.queryByText(/^Reconnecting to your iPhone/)).toBeNull();
    expect(screen.getByText("Copying your messages…")).toBeInTheDocument();
    act(() => fake.emit("backup-complete", { backupPath: "/b/u1", durationSec: 9, udid: "u1" }));
    await waitFor(() => expect(where()).toBe("/selective-chats"));
  });

  it("Cancel backup cancels and returns to the device screen", async () => {
    fake.answer("cancel_backup", null);
    await arrive();
    fireEvent.click(screen.getByRole("button", { name: "Cancel backup" }));
    await waitFor(() => expect(where()).toBe("/device"));
    expect(fake.called("cancel_backup")).toHaveLength(1);
  });
});

describe("sidebar", () => {
  beforeEach(() => {
    localStorage.setItem(KEYS.userCache, JSON.stringify({ id: "1", name: "Ann Lee", email: "ann@example.com" }));
    fake.answer("take_update_outcome", null);
    fake.answer("shell:updater/check", { available: false });
    fake.answer("shell:app/version", "1.4.0");
  });

  it("locks Devices, Sync History and Help while a run is active, but not Settings", async () => {
    mount("/stats", <Sidebar />);
    await waitFor(() => expect(fake.listenerCount("sync-progress")).toBeGreaterThan(0));
    act(() => fake.emit("sync-progress", { phase: "uploading_messages", done: 50, total: 200, phaseText: "Uploading" }));
    for (const name of ["Devices", "Sync History", "Help"]) {
      const b = screen.getByRole("button", { name });
      expect(b).toBeDisabled();
      expect(b.getAttribute("title")).toBe("Available after backup and sync complete");
    }
    expect(screen.getByRole("button", { name: "Settings" })).toBeEnabled();
    expect(await screen.findByText("v1.4.0")).toBeInTheDocument();
    expect(screen.getByText("Uploading messages · 25%")).toBeInTheDocument();
    fireEvent.click(screen.getByTitle("Return to sync progress"));
    await waitFor(() => expect(where()).toBe("/sync"));
  });

  it("signs out even when logout fails, clearing the user", async () => {
    fake.answer("logout", () => Promise.reject(new Error("offline")));
    mount("/discovery", <Sidebar />);
    expect(screen.getByText("AL")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Account menu" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Sign out" }));
    await waitFor(() => expect(where()).toBe("/sign-in"));
    expect(localStorage.getItem(KEYS.userCache)).toBeNull();
  });

  it.each([
    [{ installed: true, fromVersion: "1.3.0", toVersion: "1.4.0" }, "Updated to v1.4.0.", "success", 5000],
    [{ installed: false, fromVersion: "1.3.0", toVersion: "1.4.0" }, "The update to v1.4.0 didn't install. Try again from Check for updates.", "error", 8000],
    [{ installed: false, fromVersion: "1.3.0", toVersion: null }, "The update to vthe new version didn't install. Try again from Check for updates.", "error", 8000],
  ])("reports the previous run's update %j", async (outcome, message, tone, duration) => {
    fake.answer("take_update_outcome", outcome);
    mount("/discovery", <Sidebar />);
    await waitFor(() => expect(toastStore.list()).toHaveLength(1));
    expect(toastStore.list()[0]).toMatchObject({ message, tone, duration });
  });

  it("shows the update card when a background check finds one", async () => {
    fake.answer("shell:updater/check", { available: true, version: "2.0.0", currentVersion: "1.4.0", date: "2026-02-03T00:00:00Z", body: "Fixes" });
    mount("/discovery", <Sidebar />);
    fireEvent.click(await screen.findByText("Version 2.0.0 is ready"));
    expect(await screen.findByText("UPDATE AVAILABLE · v2.0.0")).toBeInTheDocument();
    expect(screen.getByText("Released 2026-02-03")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Update now" })).toBeEnabled();
  });
});
