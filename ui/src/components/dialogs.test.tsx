import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);
const { EncryptionPasswordModal, isIncorrectPassword } = await import("./PasswordModal");
const { SettingsDialog } = await import("./SettingsDialog");
const { BackupProvider } = await import("../context/BackupContext");
const { toastStore } = await import("../lib/toasts");
const { NO_DIALOG_EXPORT_TEXT, NO_DIALOG_FOLDER_TEXT } = await import("../lib/noDialog");

const NO_DIALOG = { kind: "Shell", code: "shell.no_dialog", message: "No dialog can open here: Quillmark is running without a window (headless), so there is nowhere to show one." };

beforeEach(() => {
  fake.reset();
  toastStore.clear();
  fake.answer("log_from_frontend", null);
  for (const m of ["info", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("encrypted-backup password dialog", () => {
  function open(onSuccess = vi.fn(), onClose = vi.fn()) {
    render(
      <MemoryRouter initialEntries={["/device"]}>
        <Routes>
          <Route path="/device" element={<EncryptionPasswordModal udid="u1" onClose={onClose} onSuccess={onSuccess} />} />
          <Route path="/discovery" element={<p>discovery screen</p>} />
        </Routes>
      </MemoryRouter>,
    );
    return { onSuccess, onClose };
  }

  it.each([
    ["The password is incorrect", true],
    ["Wrong PASSWORD", true],
    ["invalid password supplied", true],
    ["EncryptedBackupPasswordRequired", true],
    ["password required", false],
    ["device is locked", false],
  ])("%j is an incorrect password: %s", (text, yes) => {
    expect(isIncorrectPassword(text)).toBe(yes);
  });

  it("left alone for 120 s returns to discovery with its toast", async () => {
    vi.useFakeTimers();
    const { onClose } = open();
    expect(screen.getByText("2:00")).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(119_000));
    expect(screen.getByText("0:01")).toBeInTheDocument();
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(onClose).toHaveBeenCalled();
    expect(screen.getByText("discovery screen")).toBeInTheDocument();
    expect(toastStore.list().map((t) => t.message)).toEqual(["Password not entered in time. Returned to discovery — try again when ready."]);
  });

  it("an incorrect password clears the field and restarts the countdown", async () => {
    vi.useFakeTimers();
    fake.answer("disable_encryption", () => Promise.reject({ kind: "Device", code: "device.sidecar", message: "Password incorrect" }));
    open();
    await act(async () => vi.advanceTimersByTime(30_000));
    expect(screen.getByText("1:30")).toBeInTheDocument();
    const field = screen.getByLabelText("iPhone backup password") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "hunter22" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Disable & continue" })));
    expect(screen.getByText("Incorrect password. Please try again.")).toBeInTheDocument();
    expect(field.value).toBe("");
    expect(screen.getByText("2:00")).toBeInTheDocument();
    expect(fake.called("disable_encryption")[0].args).toEqual({ udid: "u1", password: "hunter22" });
  });

  it("turns encryption off, cleans up (ignoring a failure) and reports success", async () => {
    fake.answer("disable_encryption", null);
    fake.answer("clean_encrypted_backup", () => Promise.reject(new Error("nothing to clean")));
    const { onSuccess } = open();
    fireEvent.change(screen.getByLabelText("iPhone backup password"), { target: { value: "secret-pass" } });
    fireEvent.click(screen.getByRole("button", { name: "Disable & continue" }));
    await waitFor(() => expect(onSuccess).toHaveBeenCalledTimes(1));
    expect(fake.called("clean_encrypted_backup")[0].args).toEqual({ udid: "u1" });
    expect(toastStore.list().map((t) => t.message)).toContain("iPhone reconfigured. Retrying backup…");
    // The password never reaches the log.
    expect(JSON.stringify(fake.called("log_from_frontend"))).not.toContain("secret-pass");
  });
});

describe("settings dialog", () => {
  const copies = (items = [{ backupPath: "/b/u1", udid: "u1", takenAt: "2026-01-02T10:00:00Z", deviceName: "Ann's iPhone" }]) => ({
    loading: false,
    items,
    error: null,
    reload: vi.fn(),
  });
  function open(c = copies()) {
    render(
      <BackupProvider>
        <MemoryRouter>
          <SettingsDialog onClose={vi.fn()} copies={c} />
        </MemoryRouter>
      </BackupProvider>,
    );
    return c;
  }

  it("restores the default folder and shows what get_backup_dir returns", async () => {
    let dir = "/custom";
    fake.answer("get_backup_dir", () => dir);
    fake.answer("set_backup_dir", ({ path }: Record<string, unknown>) => {
      if (path === "") dir = "/home/ann/Quillmark";
      return null;
    });
    open();
    expect(await screen.findByText("/custom")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Restore Default Archive Location" }));
    expect(await screen.findByText("/home/ann/Quillmark")).toBeInTheDocument();
    expect(fake.called("set_backup_dir")[0].args).toEqual({ path: "" });
  });

  it("shows a rejected folder's message without its backup_dir prefix", async () => {
    fake.answer("get_backup_dir", "/custom");
    fake.answer("shell:dialog/open_folder", "/readonly");
    fake.answer("set_backup_dir", () => Promise.reject({ kind: "Io", code: "io.unspecified", message: "backup_dir:   folder is not writable" }));
    open();
    await screen.findByText("/custom");
    fireEvent.click(screen.getByRole("button", { name: "Change…" }));
    expect(await screen.findByText("folder is not writable")).toBeInTheDocument();
    expect(screen.getByText("/custom")).toBeInTheDocument();
  });

  it("removes a copy, says so and reloads the list", async () => {
    fake.answer("get_backup_dir", "/custom");
    fake.answer("delete_backup", null);
    const c = open();
    await screen.findByText("/custom");
    const before = c.reload.mock.calls.length;
    fireEvent.click(screen.getByRole("button", { name: "Remove the copy from Ann's iPhone" }));
    await waitFor(() => expect(c.reload.mock.calls.length).toBe(before + 1));
    expect(fake.called("delete_backup")[0].args).toEqual({ backupPath: "/b/u1" });
    expect(toastStore.list().map((t) => t.message)).toEqual(["Removed the local copy from Ann's iPhone. Your Harborvale archive is unaffected."]);
  });

  it("a copy whose folder vanished shows the toast and reloads the list", async () => {
    fake.answer("get_backup_dir", "/custom");
    fake.answer("validate_existing_backup", () => Promise.reject({ kind: "Parse", message: "no Manifest.db" }));
    const c = open();
    await screen.findByText("/custom");
    const before = c.reload.mock.calls.length;
    fireEvent.click(screen.getByText("Ann's iPhone"));
    await waitFor(() => expect(c.reload.mock.calls.length).toBe(before + 1));
    expect(toastStore.list()[0]).toMatchObject({
      message: "That folder doesn't look like an iOS backup anymore. It may have been moved or deleted outside Quillmark.",
      tone: "error",
      duration: 7000,
    });
  });

  it("exports logs to the chosen file and offers to show it", async () => {
    fake.answer("get_backup_dir", "/custom");
    fake.answer("shell:dialog/save", "/home/ann/Quillmark-Logs.zip");
    fake.answer("export_logs", ({ destinationPath }: Record<string, unknown>) => destinationPath);
    open();
    fireEvent.click(screen.getByRole("button", { name: "Export logs" }));
    await waitFor(() => expect(toastStore.list()).toHaveLength(1));
    const save = fake.shellCalls.find((c) => c.op === "dialog/save")!.args as { defaultPath: string; filters: unknown };
    expect(save.defaultPath).toMatch(/^Quillmark-Logs-\d{8}T\d{6}Z\.zip$/);
    expect(save.filters).toEqual([{ name: "Zip", extensions: ["zip"] }]);
    const t = toastStore.list()[0];
    expect(t).toMatchObject({ message: "Exported logs to /home/ann/Quillmark-Logs.zip", tone: "success", duration: 8000 });
    t.action!.onClick();
    expect(fake.shellCalls.some((c) => c.op === "opener/reveal")).toBe(true);
  });

  // The headless program has no window to show a dialog in: the button says so, with what
  // still works, instead of ending as if the person had cancelled.
  it.each([
    ["Change…", "dialog/open_folder", NO_DIALOG_FOLDER_TEXT, () => screen.findByText(NO_DIALOG_FOLDER_TEXT)],
    ["Export logs", "dialog/save", NO_DIALOG_EXPORT_TEXT, () => waitFor(() => expect(toastStore.list().map((t) => t.message)).toEqual([NO_DIALOG_EXPORT_TEXT]))],
  ] as const)("%s without a window to show the dialog in says why", async (button, op, _text, shown) => {
    fake.answer("get_backup_dir", "/custom");
    fake.answer(`shell:${op}`, () => Promise.reject(NO_DIALOG));
    open();
    await screen.findByText("/custom");
    fireEvent.click(screen.getByRole("button", { name: button }));
    await shown();
    expect(fake.called("set_backup_dir")).toHaveLength(0);
    expect(fake.called("export_logs")).toHaveLength(0);
  });

  it("ends the export quietly when the save dialog is cancelled", async () => {
    fake.answer("get_backup_dir", "/custom");
    fake.answer("shell:dialog/save", null);
    open();
    fireEvent.click(screen.getByRole("button", { name: "Export logs" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Export logs" })).toBeEnabled());
    expect(fake.called("export_logs")).toHaveLength(0);
    expect(toastStore.list()).toHaveLength(0);
  });
});
