import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createToastStore } from "./toasts";

let store: ReturnType<typeof createToastStore>;
beforeEach(() => {
  vi.useFakeTimers();
  store = createToastStore();
});
afterEach(() => vi.useRealTimers());

describe("toasts", () => {
  it("shows the same message and tone once while it is visible, returning the visible id", () => {
    const a = store.show("Low disk", { tone: "warn" });
    const b = store.show("Low disk", { tone: "warn", duration: 9000 });
    expect(b).toBe(a);
    expect(store.list()).toHaveLength(1);
  });

  it.each([
    ["another tone", "Low disk", "error"],
    ["another message", "Low disk!", "warn"],
  ] as const)("shows a toast with %s separately", (_l, message, tone) => {
    store.show("Low disk", { tone: "warn" });
    store.show(message, { tone });
    expect(store.list()).toHaveLength(2);
  });

  it("shows the message again once the first has gone", () => {
    const a = store.show("Saved", { duration: 1000 });
    vi.advanceTimersByTime(1000);
    expect(store.list()).toHaveLength(0);
    const b = store.show("Saved");
    expect(b).not.toBe(a);
    expect(store.list()).toHaveLength(1);
  });

  it("defaults to info, 4000 ms, bottom-right", () => {
    store.show("Hi");
    expect(store.list()[0]).toMatchObject({ tone: "info", duration: 4000, position: "bottom-right" });
    vi.advanceTimersByTime(3999);
    expect(store.list()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store.list()).toHaveLength(0);
  });

  it("keeps a toast of duration 0 until it is dismissed", () => {
    const id = store.show("Sticky", { duration: 0 });
    vi.advanceTimersByTime(60 * 60 * 1000);
    expect(store.list()).toHaveLength(1);
    store.dismiss(id);
    expect(store.list()).toHaveLength(0);
  });

  it("runs the dismissal callback only when the user dismisses", () => {
    const onDismiss = vi.fn();
    const a = store.show("A", { duration: 100, onDismiss });
    vi.advanceTimersByTime(100);
    expect(onDismiss).not.toHaveBeenCalled();
    const b = store.show("B", { onDismiss });
    store.dismissByUser(b);
    expect(onDismiss).toHaveBeenCalledTimes(1);
    expect(a).not.toBe(b);
  });

  it("dismissing by id removes only that toast", () => {
    const a = store.show("A");
    store.show("B");
    store.dismiss(a);
    expect(store.list().map((t) => t.message)).toEqual(["B"]);
  });
});
