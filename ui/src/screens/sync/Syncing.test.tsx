import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";

vi.mock("../../bridge", async () => (await import("../../test/fakeBridge")).bridgeModule);
const { BackupProvider } = await import("../../context/BackupContext");
const { RunProviders } = await import("../../context/RunContexts");
const { Syncing, __resetSyncingForTests } = await import("./Syncing");
const { toastStore } = await import("../../lib/toasts");
const { KEYS } = await import("../../lib/storage");

const BACKUP = "/home/ann/Quillmark/u1";

function Where() {
  const l = useLocation();
  return <p data-testid="where">{l.pathname}</p>;
}
const where = () => screen.getByTestId("where").textContent;

function mount(state?: unknown) {
  return render(
    <BackupProvider>
      <RunProviders>
        <MemoryRouter initialEntries={[{ pathname: "/sync", state }]}>
          <Routes>
            <Route path="*" element={<Where />} />
          </Routes>
          <Routes>
            <Route path="/sync" element={<Syncing />} />
          </Routes>
        </MemoryRouter>
      </RunProviders>
    </BackupProvider>,
  );
}

const result = (over = {}) => ({ attempted: true, success: true, messagesSynced: 3, mediaSynced: 0, chatsSynced: 1, messagesNew: 3, mediaNew: 0, mediaUnresolved: 0, historyFloorChats: 0, mediaPendingRetry: 0, error: null, errorKind: null, ...over });
const skipped = { attempted: false, success: false, error: null, errorKind: null };
const summary = (over: Record<string, unknown> = {}) => ({ imessage: skipped, whatsapp: skipped, gallery: skipped, macMessages: skipped, ...over });
const kick = (over = {}) => ({ sources: ["imessage", "whatsapp"], forceFull: true, mode: "forward", kickId: 1000, imessageChatIds: null, whatsappChatIds: ["w1"], galleryAssetIds: null, fromDate: null, toDate: null, windows: null, ...over });

/** A "sync_all_sources" whose answers the test releases one by one. */
function heldSync() {
  const pending: Array<(v: unknown) => void> = [];
  fake.answer("sync_all_sources", () => new Promise((r) => pending.push(r)));
  return {
    release: async (v: unknown) => {
      await waitFor(() => expect(pending.length).toBeGreaterThan(0));
      await act(async () => pending.shift()!(v));
    },
  };
}

const emit = (name: string, payload: unknown) => act(() => fake.emit(name, payload));
const orch = (stage: string, currentSource: string | null = null) => emit("orchestrator-progress", { stage, currentSource, message: stage });

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  sessionStorage.clear();
  toastStore.clear();
  __resetSyncingForTests();
  for (const m of ["info", "warn", "error", "debug"] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
  sessionStorage.setItem(KEYS.backupComplete, JSON.stringify({ backupPath: BACKUP, udid: "u1", durationSec: 60 }));
  fake.answer("log_from_frontend", null);
  fake.answer("list_existing_backups", []);
  fake.answer("cancel_sync", true);
  fake.answer("cancel_backup", null);
  fake.answer("get_user_profile", { id: "p1" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("starting a run", () => {
  it("runs a new request once with its selection, follows it and goes to the statistics", async () => {
    const sync = heldSync();
    const view = mount(kick());
    await waitFor(() => expect(fake.called("sync_all_sources")).toHaveLength(1));
    expect(fake.called("sync_all_sources")[0].args).toEqual({
      backupPath: BACKUP,
      mode: "forward",
      selection: { imessage: true, whatsapp: true, gallery: false, macMessages: false, imessageChatIds: null, whatsappChatIds: ["w1"], galleryAssetIds: null, fromDate: null, toDate: null },
    });
    await waitFor(() => expect(fake.listenerCount("sync-progress")).toBeGreaterThan(0));
    orch("starting");
    orch("source_starting", "imessage");
    emit("sync-progress", { phase: "uploading_messages", done: 1, total: 4, phaseText: "Uploading 1/4" });
    expect(screen.getByText("Uploading 1/4")).toBeInTheDocument();
    expect(screen.getByTestId("sync-percent-imessage").textContent).toBe("45%");
    orch("source_complete", "imessage");
    orch("source_complete", "whatsapp");
    orch("all_complete");
    await sync.release(summary({ imessage: result(), whatsapp: result() }));
    expect(screen.getByTestId("sync-subtitle").textContent).toBe("All caught up — taking you to your stats.");
    await waitFor(() => expect(where()).toBe("/stats"));

    // The same request seen again (a reload of the route) never runs again.
    view.unmount();
    mount(kick());
    await new Promise((r) => setTimeout(r, 50));
    expect(fake.called("sync_all_sources")).toHaveLength(1);
  });

  it("a visit without a kick never starts a run: with nothing to show it goes home", async () => {
    fake.answer("sync_all_sources", summary());
    mount({ sources: ["imessage", "whatsapp"] });
    await waitFor(() => expect(where()).toBe("/sync-history"));
    expect(fake.called("sync_all_sources")).toHaveLength(0);
  });

  it("a visit without a kick follows a run in flight and shows its progress", async () => {
    sessionStorage.setItem(
      KEYS.syncState,
      JSON.stringify({ orch: { stage: "source_starting", currentSource: "whatsapp", message: "x", startedAt: 1 }, wa: { phase: "uploading_messages", done: 1, total: 9 } }),
    );
    mount({ sources: ["whatsapp"] });
    await waitFor(() => expect(fake.listenerCount("wa-sync-progress")).toBeGreaterThan(0));
    emit("wa-sync-progress", { phase: "uploading_media", done: 2, total: 4, phaseText: "Media 2/4" });
    expect(screen.getByText("Media 2/4")).toBeInTheDocument();
    expect(where()).toBe("/sync");
    expect(fake.called("sync_all_sources")).toHaveLength(0);
  });

  it("a request while a run is active stops that run once and starts when it has ended", async () => {
    // A run the page follows from its session snapshot (it was started before a reload).
    sessionStorage.setItem(KEYS.syncState, JSON.stringify({ orch: { stage: "source_starting", currentSource: "imessage", message: "x", startedAt: 1 } }));
    fake.answer("sync_all_sources", summary({ imessage: result(), whatsapp: result() }));
    mount(kick({ kickId: 2000 }));
    expect(await screen.findByText("Stopping the previous sync…")).toBeInTheDocument();
    await waitFor(() => expect(fake.called("cancel_sync")).toHaveLength(1));
    expect(fake.called("sync_all_sources")).toHaveLength(0);
    orch("source_failed", "imessage");
    expect(fake.called("cancel_sync")).toHaveLength(1);
    orch("all_complete");
    await waitFor(() => expect(fake.called("sync_all_sources")).toHaveLength(1));
  });

  it("a stage left over from a run whose end was missed does not block a new request", async () => {
    sessionStorage.setItem(KEYS.syncState, JSON.stringify({ orch: { stage: "source_starting", currentSource: "imessage", message: "x", startedAt: 1 } }));
    fake.answer("cancel_sync", false);
    fake.answer("sync_all_sources", summary({ imessage: result(), whatsapp: result() }));
    mount(kick({ kickId: 3000 }));
    await waitFor(() => expect(fake.called("sync_all_sources")).toHaveLength(1));
  });
});

describe("windows and failures", () => {
  it("two windows where the first is cancelled: the second never starts and the view says cancelled", async () => {
    fake.answer("sync_all_sources", summary({ imessage: result({ success: false, error: "cancelled" }), whatsapp: result({ success: false, error: "cancelled" }) }));
    mount(kick({ windows: [{ fromDate: "2024-01-01T00:00:00.000Z", toDate: "2024-02-01T00:00:00.000Z" }, { fromDate: "2024-03-01T00:00:00.000Z", toDate: "2024-04-01T00:00:00.000Z" }] }));
    expect(await screen.findByText("Sync cancelled — your progress is safe")).toBeInTheDocument();
    expect(fake.called("sync_all_sources")).toHaveLength(1);
    expect(fake.called("sync_all_sources")[0].args.selection).toMatchObject({ fromDate: "2024-01-01T00:00:00.000Z", toDate: "2024-02-01T00:00:00.000Z" });
    expect((await screen.findByTestId("sync-countdown")).textContent).toBe("Returning to chat picker in 11 seconds…");
  });

  it("a run that finishes cleanly with media left stays and says what is pending", async () => {
    fake.answer("sync_all_sources", summary({ imessage: result({ mediaPendingRetry: 3 }), whatsapp: result() }));
    mount(kick());
    expect(await screen.findByText("Finished, but 3 media files didn't upload — they'll retry automatically on your next sync.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "See what’s pending" })).toBeEnabled();
    await new Promise((r) => setTimeout(r, 700));
    expect(where()).toBe("/sync");
  });

  // A run whose backup folder is gone offers a new backup, never a retry that must fail.
  it("a backup folder that is gone is said so, with a new backup as the next step", async () => {
    const gone = "The backup of this iPhone is no longer on this computer.";
    fake.answer("sync_all_sources", summary({ imessage: result({ success: false, error: gone }), whatsapp: result({ success: false, error: gone }) }));
    mount(kick());
    expect(await screen.findByText(/^iMessage — This iPhone backup isn’t on this computer anymore\./)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Try failed again" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Take a new backup" }));
    await waitFor(() => expect(where()).toBe("/discovery"));
    expect(fake.called("sync_all_sources")).toHaveLength(1);
  });

  // The program answers a call it could not finish because it was quitting (or goes away
  // once the run has begun): the run had started, so it is not shown as one that never
  // did, and nothing is probed or replayed.
  it.each([
    ["the program's answer that it is quitting", { kind: "Cancelled", message: "the program is shutting down" }, false],
    ["the program gone after the run began", new Error("Couldn't reach the Quillmark app (Failed to fetch)."), true],
  ])("a run ended by %s is shown as interrupted", async (_name, rejection, began) => {
    const pending: Array<(e: unknown) => void> = [];
    fake.answer("sync_all_sources", () => new Promise((_r, reject) => pending.push(reject)));
    mount(kick());
    await waitFor(() => expect(pending).toHaveLength(1));
    await waitFor(() => expect(fake.listenerCount("sync-progress")).toBeGreaterThan(0));
    if (began) orch("source_starting", "imessage");
    emit("sync-progress", { phase: "uploading_messages", done: 1, total: 4, phaseText: "Uploading 1/4" });
    await act(async () => pending[0](rejection));
    expect(await screen.findByText("This sync was interrupted")).toBeInTheDocument();
    expect(screen.getByText("Sync interrupted")).toBeInTheDocument();
    expect(screen.queryByText("Sync didn't start")).toBeNull();
    expect(screen.queryByTestId("sync-countdown")).toBeNull();
    await new Promise((r) => setTimeout(r, 300));
    expect(fake.called("sync_all_sources")).toHaveLength(1);
    expect(fake.called("get_user_profile")).toHaveLength(0);
  });

  it("a start that never reached the program is still one that did not start", async () => {
    fake.answer("sync_all_sources", () => Promise.reject(new Error("Couldn't reach the Quillmark app (Failed to fetch).")));
    fake.answer("get_user_profile", () => Promise.reject({ kind: "Network", code: "net.connect", message: "offline" }));
    mount(kick());
    expect(await screen.findByText("Sync didn't start")).toBeInTheDocument();
    expect(screen.queryByText("This sync was interrupted")).toBeNull();
  });

  it("server failures of one source name it", async () => {
    fake.answer("sync_all_sources", summary({ imessage: result(), whatsapp: result({ success: false, error: "store HTTP 503", errorKind: "server" }) }));
    mount(kick());
    expect(await screen.findByText("WhatsApp hit a snag with Harborvale")).toBeInTheDocument();
    fake.answer("sync_all_sources", summary({ whatsapp: result() }));
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(fake.called("sync_all_sources")).toHaveLength(2));
    // Only the failed source runs again, with its chats.
    expect(fake.called("sync_all_sources")[1].args.selection).toMatchObject({ imessage: false, whatsapp: true, whatsappChatIds: ["w1"] });
  });
});

describe("a lost network", () => {
  it("WhatsApp lost after iMessage finished: the replay runs WhatsApp only and iMessage stays complete", async () => {
    fake.answer("sync_all_sources", summary({ imessage: result(), whatsapp: result({ success: false, error: "Network lost", errorKind: "network" }) }));
    fake.answer("get_user_profile", () => Promise.reject({ kind: "Network", code: "net.connect", message: "offline" }));
    mount(kick());
    await waitFor(() => expect(fake.listenerCount("network-lost")).toBeGreaterThan(0));
    emit("network-lost", { source: "whatsapp", consecutiveTransportFailures: 1, threshold: 1 });
    expect(await screen.findByText("Connection lost", { selector: "h2" })).toBeInTheDocument();
    await waitFor(() => expect(fake.called("get_user_profile").length).toBeGreaterThan(0));
    expect(fake.called("sync_all_sources")).toHaveLength(1);

    fake.answer("get_user_profile", { id: "p1" });
    fake.answer("sync_all_sources", summary({ whatsapp: result({ messagesSynced: 9 }) }));
    act(() => void window.dispatchEvent(new Event("online")));
    await waitFor(() => expect(fake.called("sync_all_sources")).toHaveLength(2));
    expect(fake.called("sync_all_sources")[1].args.selection).toMatchObject({ imessage: false, whatsapp: true });
    await waitFor(() => expect(where()).toBe("/stats"));
  });

  it("a rejected start probes and replays, and a replay rejected again waits for the next probe", async () => {
    fake.answer("sync_all_sources", () => Promise.reject({ kind: "Internal", code: "internal.unspecified", message: "unknown command: sync_all_sources" }));
    mount(kick());
    await waitFor(() => expect(fake.called("sync_all_sources").length).toBeGreaterThanOrEqual(2));
    expect(await screen.findByText("We couldn't start the sync")).toBeInTheDocument();
    await new Promise((r) => setTimeout(r, 300));
    expect(fake.called("sync_all_sources")).toHaveLength(2);
  });
});

describe("the run screen", () => {
  it("overall progress never goes down when a later event reports a smaller fraction", async () => {
    heldSync();
    mount(kick({ sources: ["whatsapp"] }));
    await waitFor(() => expect(fake.listenerCount("wa-sync-progress")).toBeGreaterThan(0));
    orch("starting");
    orch("source_starting", "whatsapp");
    const seen: number[] = [];
    const read = () => seen.push(Number(screen.getByTestId("sync-overall").getAttribute("aria-valuenow")));
    for (const e of [
      { phase: "uploading_messages", done: 90, total: 100 },
      { phase: "uploading_messages", done: 0, total: 500 },
      { phase: "processing_media", done: 1, total: 2 },
      { phase: "uploading_media", done: 1, total: 2 },
    ]) {
      emit("wa-sync-progress", { ...e, phaseText: e.phase });
      read();
    }
    expect(seen).toEqual([47, 47, 47, 62]);
  });

  it("Stop sync asks first, then cancels, marks the message sources and goes to the device screen", async () => {
    heldSync();
    mount(kick());
    await waitFor(() => expect(fake.listenerCount("sync-progress")).toBeGreaterThan(0));
    emit("sync-progress", { phase: "uploading_messages", done: 1, total: 2, phaseText: "x" });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Stop sync" }));
    await waitFor(() => expect(where()).toBe("/device"));
    expect(fake.called("cancel_sync")).toHaveLength(1);
    expect(fake.called("cancel_backup")).toHaveLength(1);
    expect(toastStore.list().map((t) => [t.message, t.duration])).toContainEqual(["Cancelling sync…", 3500]);
    // Late progress of the stopped run is ignored.
    emit("sync-progress", { phase: "uploading_attachments", done: 1, total: 2, phaseText: "late" });
    expect(JSON.parse(sessionStorage.getItem(KEYS.syncState)!).im).toMatchObject({ phase: "failed", error: "Cancelled" });
  });

  it("a retry event raises a sticky top warning that lasts at least 8 s", async () => {
    heldSync();
    mount(kick());
    await waitFor(() => expect(fake.listenerCount("sync-retry")).toBeGreaterThan(0));
    emit("sync-retry", { source: "imessage", phase: "uploading_messages", attempt: 2, maxAttempts: 3 });
    await waitFor(() => expect(toastStore.list().map((t) => t.message)).toContain("Having trouble reaching Quillmark — retrying (attempt 2/3)…"));
    const t = toastStore.list().find((x) => x.message.startsWith("Having trouble"))!;
    expect([t.position, t.duration]).toEqual(["top-center", 0]);
  });
});
