import { describe, expect, it } from "vitest";
import { currentNav, navLocked, shortcuts } from "./sidebarLogic";
import type { RunsValue } from "../context/RunContexts";

const idle = { phase: null, done: 0, total: 0 };
const runs = (over: Partial<RunsValue> = {}): RunsValue => ({ imessage: idle, whatsapp: idle, gallery: idle, ...over });

describe("sidebar", () => {
  it.each([
    ["/discovery", "devices"],
    ["/device", "devices"],
    ["/connecting", "devices"],
    ["/selective-chats", "devices"],
    ["/sync", "devices"],
    ["/sync-history", "history"],
    ["/help", "help"],
    ["/help/topic", "help"],
    ["/stats", "devices"],
    ["/discoveryx", "devices"],
  ])("on %s the current item is %s", (path, id) => {
    expect(currentNav(path)).toBe(id);
  });

  it.each([
    ["/discovery", false, runs(), false],
    ["/discovery", true, runs(), true],
    ["/connecting", false, runs(), true],
    ["/sync", false, runs(), true],
    ["/sync/x", false, runs(), true],
    ["/sync-history", false, runs(), false],
    ["/stats", false, runs({ whatsapp: { phase: "uploading_media", done: 1, total: 2 } }), true],
    ["/stats", false, runs({ whatsapp: { phase: "complete", done: 2, total: 2 }, gallery: { phase: "failed", done: 0, total: 2 } }), false],
  ])("on %s with backup %s the items are locked: %s", (path, backup, r, locked) => {
    expect(navLocked(path, backup, r)).toBe(locked);
  });

  it.each([
    // The sync screen's run goes on: the items wait.
    [runs({ imessage: { phase: "uploading_messages", done: 1, total: 9 } }), true, true],
    [runs(), true, true],
    // The run ended and the screen shows how (a failure view): the items are usable.
    [runs({ imessage: { phase: "failed", done: 0, total: 9 } }), false, false],
    [runs(), false, false],
    // A source still going elsewhere holds them wherever the page is.
    [runs({ gallery: { phase: "uploading_batches", done: 1, total: 9 } }), false, true],
  ])("on /sync the items are locked while its run goes on (%#)", (r, going, locked) => {
    expect(navLocked("/sync", false, r, going)).toBe(locked);
  });

  it("offers a shortcut per active source with its label and whole percentage", () => {
    const s = shortcuts(
      runs({
        imessage: { phase: "uploading_attachments", done: 1, total: 3 },
        whatsapp: { phase: "complete", done: 3, total: 3 },
        gallery: { phase: "something_new", done: 0, total: 0 },
      }),
    );
    expect(s.map((x) => [x.source, x.text, x.tooltip])).toEqual([
      ["imessage", "Uploading attachments · 33%", "Return to sync progress"],
      ["gallery", "Braiding gallery", "Return to gallery sync progress"],
    ]);
  });
});
