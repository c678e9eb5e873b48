import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);
const { BackupProvider, useBackup, MAC_MESSAGES } = await import("./BackupContext");
const { KEYS } = await import("../lib/storage");

const wrapper = ({ children }: { children: ReactNode }) => <BackupProvider>{children}</BackupProvider>;

async function mounted() {
  const r = renderHook(() => useBackup(), { wrapper });
  await waitFor(() => expect(fake.listenerCount("backup-error")).toBe(1));
  return r;
}

beforeEach(() => {
  fake.reset();
  sessionStorage.clear();
  fake.answer("log_from_frontend", null);
  for (const m of ["info", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("BackupContext", () => {
  it("follows a backup from start to completion and keeps the record for a reload", async () => {
    fake.answer("start_backup", null);
    const { result } = await mounted();
    await act(() => result.current.start("u1"));
    expect(fake.called("start_backup")[0].args).toEqual({ udid: "u1", full: false });
    expect(result.current.starting).toBe(false);
    // Started but silent so far: the backup counts as under way.
    expect(result.current.requested).toBe(true);
    expect(result.current.inProgress).toBe(true);
    act(() => fake.emit("backup-reconnecting", { attempt: 1, maxAttempts: 3 }));
    act(() => fake.emit("backup-progress", { phase: "copying", percent: 0, mode: "incremental" }));
    expect(result.current.reconnecting).not.toBeNull();
    act(() => fake.emit("backup-progress", { phase: "copying", percent: 12, mode: "incremental" }));
    expect(result.current.reconnecting).toBeNull();
    expect(result.current.inProgress).toBe(true);
    act(() => fake.emit("backup-complete", { backupPath: "/b/u1", durationSec: 40, udid: "u1" }));
    expect(result.current.complete).toEqual({ backupPath: "/b/u1", durationSec: 40, udid: "u1" });
    expect(result.current.inProgress).toBe(false);
    expect(JSON.parse(sessionStorage.getItem(KEYS.backupComplete)!)).toEqual({ backupPath: "/b/u1", durationSec: 40, udid: "u1" });
  });

  it("turns the cancelled phase into a retryable Cancelled error", async () => {
    const { result } = await mounted();
    act(() => fake.emit("backup-progress", { phase: "cancelled", percent: 30 }));
    expect(result.current.error).toEqual({ errorCode: "Cancelled", detail: "Cancelled by user.", isRetryable: true });
    expect(result.current.inProgress).toBe(false);
  });

  it("a new start clears the previous outcome and its stored record", async () => {
    sessionStorage.setItem(KEYS.backupComplete, JSON.stringify({ backupPath: "/old", udid: "u1", durationSec: 1 }));
    fake.answer("start_backup", null);
    const { result } = await mounted();
    expect(result.current.complete?.backupPath).toBe("/old");
    act(() => fake.emit("backup-error", { errorCode: "X", detail: "y", isRetryable: true }));
    await act(() => result.current.start("u1"));
    expect(result.current.complete).toBeNull();
    expect(result.current.error).toBeNull();
    expect(sessionStorage.getItem(KEYS.backupComplete)).toBeNull();
  });

  // The sidecar may fail, or make progress, before "start_backup" has answered: those
  // events belong to this backup and stay.
  it.each([
    ["backup-error", { errorCode: "SidecarExited", detail: "exit 1", isRetryable: true }, false],
    ["backup-progress", { phase: "copying", percent: 3, mode: "full" }, true],
    ["backup-complete", { backupPath: "/b/u1", durationSec: 1, udid: "u1" }, false],
  ])("an event %s that arrives before start_backup answers is kept", async (name, payload, running) => {
    let answer: (v: null) => void = () => undefined;
    fake.answer("start_backup", () => new Promise<null>((r) => (answer = r)));
    const { result } = await mounted();
    let started: Promise<void> = Promise.resolve();
    act(() => {
      started = result.current.start("u1");
    });
    await waitFor(() => expect(fake.called("start_backup")).toHaveLength(1));
    expect(result.current.starting).toBe(true);
    act(() => fake.emit(name, payload));
    await act(async () => {
      answer(null);
      await started;
    });
    expect(result.current.starting).toBe(false);
    expect(result.current.inProgress).toBe(running);
    if (name === "backup-error") expect(result.current.error).toEqual(payload);
    if (name === "backup-progress") expect(result.current.progress).toEqual(payload);
    if (name === "backup-complete") expect(result.current.complete).toEqual(payload);
  });

  it("passes a failed start to the caller and clears starting", async () => {
    fake.answer("start_backup", () => Promise.reject({ kind: "Device", message: "busy" }));
    const { result } = await mounted();
    await expect(act(() => result.current.start("u1"))).rejects.toEqual({ kind: "Device", message: "busy" });
    expect(result.current.starting).toBe(false);
  });

  it("choosing the Mac's store sets a complete record directly", async () => {
    const { result } = await mounted();
    act(() => result.current.useExistingBackup(MAC_MESSAGES));
    expect(result.current.complete).toEqual({ backupPath: "mac://messages", udid: "existing-backup", durationSec: 0 });
  });

  it("swallows a failed cancel", async () => {
    fake.answer("cancel_backup", () => Promise.reject(new Error("gone")));
    const { result } = await mounted();
    await expect(act(() => result.current.cancel())).resolves.toBeUndefined();
  });
});
