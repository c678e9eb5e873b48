import { describe, expect, it, vi } from "vitest";
import { runWindows } from "./runLoop";
import { carrySummary, mergeResult, replayPlan } from "./syncMerge";
import type { SyncSelection, SyncSummary } from "./syncTypes";

const ok = (over = {}) => ({ attempted: true, success: true, messagesSynced: 10, mediaSynced: 2, messagesNew: 4, mediaNew: 1, chatsSynced: 3, mediaPendingRetry: 0, error: null, errorKind: null, ...over });
const none = { attempted: false, success: false };
const sel: SyncSelection = { imessage: true, whatsapp: true, gallery: true, imessageChatIds: null, whatsappChatIds: ["w"], galleryAssetIds: ["p1", "p2"], fromDate: null, toDate: null };

describe("merging two windows", () => {
  it("sums counts, keeps the larger chat count and the earliest history floor", () => {
    const m = mergeResult(ok({ historyFloor: "2020-05-01T00:00:00Z", mediaUploaded: 2 }), ok({ chatsSynced: 5, historyFloor: "2019-01-01T00:00:00Z", mediaPendingRetry: 3 }));
    expect(m).toMatchObject({ attempted: true, success: true, messagesSynced: 20, mediaSynced: 4, messagesNew: 8, chatsSynced: 5, historyFloor: "2019-01-01T00:00:00Z", mediaPendingRetry: 3, mediaUploaded: 2, messagesUploaded: null });
  });

  it("sums what each window read but did not send", () => {
    const m = mergeResult(ok({ messagesLeftOut: 2, mediaNotStaged: 1 }), ok({ messagesLeftOut: 1, messagesUnreadable: 3, messagesWaiting: 4 }));
    expect(m).toMatchObject({ messagesLeftOut: 3, messagesUnreadable: 3, messagesWaiting: 4, mediaNotStaged: 1 });
  });

  it("keeps the first error and its kind, and success only when each attempted side succeeded", () => {
    const m = mergeResult(ok({ success: false, error: "net down", errorKind: "network" }), ok({ error: "HTTP 500", errorKind: "server" }));
    expect(m).toMatchObject({ success: false, error: "net down", errorKind: "network" });
    expect(mergeResult(none, ok({ error: "x", errorKind: "server", success: false }))).toMatchObject({ success: false, error: "x", errorKind: "server" });
    expect(mergeResult(ok(), none)).toMatchObject({ success: true, mediaPendingRetry: 0 });
  });
});

describe("windows one after the other", () => {
  it("does not start the second window when the first was cancelled, and the merged answer shows it", async () => {
    const call = vi.fn(async (_s: SyncSelection) => ({ imessage: ok({ success: false, error: " Cancelled " }), whatsapp: none, gallery: none, macMessages: none }));
    const s = await runWindows(call, sel, [{ fromDate: "a", toDate: "b" }, { fromDate: "c", toDate: "d" }], false);
    expect(call).toHaveBeenCalledTimes(1);
    expect(call.mock.calls[0][0]).toMatchObject({ fromDate: "a", toDate: "b" });
    expect(s.imessage.error).toBe(" Cancelled ");
  });

  it("runs every window and merges them; without windows it runs the selection's own bounds", async () => {
    const call = vi.fn(async (_s: SyncSelection) => ({ imessage: ok(), whatsapp: none, gallery: none, macMessages: none }));
    const s = await runWindows(call, sel, [{ fromDate: "a", toDate: "b" }, { fromDate: null, toDate: "d" }], false);
    expect(call.mock.calls.map((c) => [c[0].fromDate, c[0].toDate])).toEqual([["a", "b"], [null, "d"]]);
    expect(s.imessage.messagesSynced).toBe(20);
    call.mockClear();
    await runWindows(call, { ...sel, fromDate: "x", toDate: null }, [], false);
    expect(call.mock.calls[0][0]).toMatchObject({ fromDate: "x", toDate: null });
  });

  it("reads the Mac's answer under macMessages", async () => {
    const call = async () => ({ imessage: none, whatsapp: none, gallery: none, macMessages: ok({ messagesSynced: 7 }) });
    expect((await runWindows(call, sel, null, true)).imessage.messagesSynced).toBe(7);
  });
});

describe("replay after a lost network", () => {
  const last: SyncSummary = { imessage: ok(), whatsapp: ok({ success: false, error: "Network lost", errorKind: "network" }), gallery: ok({ success: false, error: "net.lost", errorKind: "network", mediaUploaded: 5, mediaNew: 5, mediaSynced: 5 }) };

  it("runs only what did not finish cleanly, carrying the rest and the photos already sent", () => {
    const plan = replayPlan(sel, last, false, 7);
    expect(plan.kind).toBe("reduced");
    if (plan.kind !== "reduced") return;
    expect(plan.selection).toMatchObject({ imessage: false, whatsapp: true, gallery: true });
    expect(plan.carried).toEqual(["imessage"]);
    expect(plan.carry.gallery).toMatchObject({ mediaUploaded: 12, mediaNew: 12, mediaSynced: 12 });
  });

  it("runs everything again without an earlier summary, and nothing when all finished", () => {
    expect(replayPlan(sel, null, false, 0)).toEqual({ kind: "again" });
    expect(replayPlan(sel, { imessage: ok(), whatsapp: ok(), gallery: ok() }, false, 0)).toEqual({ kind: "none" });
  });

  it("a carried source keeps its result; a rerun one takes the new outcome with combined counts", () => {
    const fresh: SyncSummary = { imessage: none, whatsapp: ok({ messagesSynced: 1 }), gallery: ok({ success: false, error: "cancelled" }) };
    const c = carrySummary(last, fresh);
    expect(c.imessage).toEqual(last.imessage);
    expect(c.whatsapp).toMatchObject({ success: true, error: null, errorKind: null, messagesSynced: 11 });
    expect(c.gallery).toMatchObject({ success: false, error: "cancelled", errorKind: null });
  });
});
