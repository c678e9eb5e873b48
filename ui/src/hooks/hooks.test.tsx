import { act, cleanup, render, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);
const { useDevicePolling } = await import("./useDevicePolling");
const { useEvent } = await import("./useEvent");
const bridge = await import("../bridge");

beforeEach(() => {
  fake.reset();
  fake.answer("log_from_frontend", null);
  for (const m of ["info", "warn", "error", "debug"] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("useDevicePolling", () => {
  it("subscribes before it asks for polling, and follows the status", async () => {
    const order: string[] = [];
    fake.answer("start_device_polling", () => {
      order.push(`start (listeners: ${fake.listenerCount("device-status")})`);
      return null;
    });
    const { result } = renderHook(() => useDevicePolling());
    await waitFor(() => expect(order).toEqual(["start (listeners: 1)"]));
    const status = { state: "ready", device: { udid: "u1", name: "P" }, errorCode: null, errorDetail: null };
    act(() => fake.emit("device-status", status));
    expect(result.current.status).toEqual(status);
    expect(result.current.device).toEqual(status.device);
  });

  it("leaving the screen ends the subscription but not the polling", async () => {
    fake.answer("start_device_polling", null);
    fake.answer("stop_device_polling", null);
    const { unmount } = renderHook(() => useDevicePolling());
    await waitFor(() => expect(fake.called("start_device_polling")).toHaveLength(1));
    unmount();
    expect(fake.listenerCount("device-status")).toBe(0);
    expect(fake.called("stop_device_polling")).toHaveLength(0);
  });

  it("logs a failure to start and keeps working without events", async () => {
    fake.answer("start_device_polling", () => Promise.reject({ kind: "Device", message: "no sidecar" }));
    const { result } = renderHook(() => useDevicePolling());
    await waitFor(() =>
      expect(fake.called("log_from_frontend").map((c) => c.args.message)).toContain("useDevicePolling failed to start"),
    );
    expect(result.current.status).toBeNull();
  });
});

describe("useEvent", () => {
  function Probe({ onEvent }: { onEvent: (p: unknown) => void }) {
    useEvent("backup-progress", onEvent, { message: "probe attach failed", fields: { target: "frontend::backup", component: "Probe" } });
    return null;
  }

  it("releases a subscription that completes after the component has gone", async () => {
    let release!: () => void;
    const unlisten = vi.fn();
    vi.spyOn(bridge, "listen").mockImplementation(
      () =>
        new Promise((res) => {
          release = () => res(unlisten);
        }),
    );
    const onEvent = vi.fn();
    const { unmount } = render(<Probe onEvent={onEvent} />);
    unmount();
    await act(async () => release());
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("delivers while mounted and stops after unmount", async () => {
    const onEvent = vi.fn();
    const { unmount } = render(<Probe onEvent={onEvent} />);
    await waitFor(() => expect(fake.listenerCount("backup-progress")).toBe(1));
    act(() => fake.emit("backup-progress", { percent: 3 }));
    unmount();
    expect(fake.listenerCount("backup-progress")).toBe(0);
    expect(onEvent).toHaveBeenCalledTimes(1);
  });

  it("logs its own text when the subscription fails", async () => {
    fake.listenFails.add("backup-progress");
    render(<Probe onEvent={vi.fn()} />);
    await waitFor(() => expect(fake.called("log_from_frontend").map((c) => c.args.message)).toContain("probe attach failed"));
  });
});
