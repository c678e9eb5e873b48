import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";

vi.mock("../../bridge", async () => (await import("../../test/fakeBridge")).bridgeModule);
const { BackupProvider } = await import("../../context/BackupContext");
const { RunProviders } = await import("../../context/RunContexts");
const { SelectiveChats } = await import("./SelectiveChats");
const { toastStore } = await import("../../lib/toasts");
const { KEYS } = await import("../../lib/storage");

const BACKUP = "/home/ann/Quillmark/u1";

function Where() {
  const l = useLocation();
  return (
    <>
      <p data-testid="where">{l.pathname}</p>
      <p data-testid="state">{JSON.stringify(l.state ?? null)}</p>
    </>
  );
}
const where = () => screen.getByTestId("where").textContent;
const navState = () => JSON.parse(screen.getByTestId("state").textContent ?? "null");

function mount(state?: unknown) {
  return render(
    <BackupProvider>
      <RunProviders>
        <MemoryRouter initialEntries={[{ pathname: "/selective-chats", state }]}>
          <Routes>
            <Route path="*" element={<Where />} />
          </Routes>
          <Routes>
            <Route path="/selective-chats" element={<SelectiveChats />} />
          </Routes>
        </MemoryRouter>
      </RunProviders>
    </BackupProvider>,
  );
}

const chat = (id: string, name: string, over = {}) => ({
  chatId: id,
  displayName: name,
  identifier: id,
  isGroup: false,
  members: [],
  messageCount: 10,
  mediaCount: 1,
  firstActivity: "2024-01-05T10:00:00+00:00",
  windowFirstActivity: "2024-01-05T10:00:00+00:00",
  lastActivity: "2024-03-20T10:00:00+00:00",
  lastMessageId: 50,
  mediaMissing: 0,
  mediaNotInBackup: 0,
  mediaPendingRetry: 0,
  ...over,
});

const CHATS = {
  imessage: [
    chat("c2", "Bea"),
    chat("c1", "<img src=x onerror=alert(1)>", { isGroup: true, members: [{ name: "Ann", identifier: "+44 7700 900123" }] }),
    chat("c3", "Empty", { messageCount: 0, mediaCount: 0 }),
  ],
  whatsapp: [chat("w1", "Family@g.us")],
};

function answerAll() {
  fake.answer("log_from_frontend", null);
  fake.answer("detect_available_sources", { imessage: true, whatsapp: true, gallery: true, macMessages: false });
  fake.answer("count_backup_messages", { imessage: { total: 100, new: 7, totalMedia: 4, newMedia: 1 }, whatsapp: null });
  fake.answer("count_gallery_breakdown", { device: 3, icloud: 0, alreadySynced: 1, total: 3 });
  fake.answer("count_gallery_pending_retry", 0);
  fake.answer("count_new_content", { imessageMessages: 7, imessageMedia: 1, whatsappMessages: 0, whatsappMedia: 0, photos: 2 });
  fake.answer("list_backup_chat_names", CHATS);
  fake.answer("list_backup_chats", CHATS);
  fake.answer("cancel_chat_list", null);
  fake.answer("get_server_chat_sync_state", { imessage: [], whatsapp: [], imessageRanges: [], whatsappRanges: [], fetchFailed: false });
  fake.answer("list_sync_runs", []);
  fake.answer("get_user_profile", { id: "p1", external_sources: [{ source_name: "imessages", extra_data: { sync_complete: true } }, { source_name: "whatsapp", extra_data: { sync_complete: true } }] });
  fake.answer("check_backup_completeness", { complete: true, presentRatio: 1, takenAt: new Date().toISOString() });
  fake.answer("list_gallery_albums", []);
  fake.answer("list_album_assets", []);
}

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  sessionStorage.clear();
  toastStore.clear();
  for (const m of ["info", "warn", "error", "debug"] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
  sessionStorage.setItem(KEYS.backupComplete, JSON.stringify({ backupPath: BACKUP, udid: "u1", durationSec: 125 }));
  localStorage.setItem(KEYS.selectiveFirstRunDismissed, "1");
  answerAll();
  document.documentElement.setAttribute("data-platform", "linux");
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function rows() {
  await waitFor(() => expect(screen.getAllByTestId("chat-row").length).toBeGreaterThan(0));
  return screen.getAllByTestId("chat-row");
}

async function confirm() {
  // The button waits for the profile, which may answer after the rows on a loaded machine.
  const braid = () => screen.getByRole("button", { name: /^Braid/ });
  await waitFor(() => expect(braid()).toBeEnabled());
  fireEvent.click(braid());
  const dialog = await screen.findByRole("dialog", { name: "Ready to braid" });
  fireEvent.click(within(dialog).getByRole("button", { name: /^Braid/ }));
}

describe("the new-content summary", () => {
  it("counts what is new, toasts the backup's duration once and continues to the chooser", async () => {
    mount({ summary: true });
    expect(await screen.findByText("10 new items found")).toBeInTheDocument();
    expect(screen.getByText("7 iMessage messages")).toBeInTheDocument();
    expect(screen.getByText("3 photos and files")).toBeInTheDocument();
    expect(toastStore.list().map((t) => t.message)).toEqual(["Your iPhone backup is ready (2 min). Pick what to braid next."]);
    fireEvent.click(screen.getByRole("button", { name: "Choose What to Braid" }));
    expect(screen.getByRole("heading", { name: "Choose what to sync" })).toBeInTheDocument();
  });
});

describe("the chooser", () => {
  it("hides empty chats and renders names from the backup as text, search highlights too", async () => {
    mount();
    const r = await rows();
    expect(r).toHaveLength(2);
    expect(document.querySelector("img[src='x']")).toBeNull();
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "IMG" } });
    await waitFor(() => expect(screen.getAllByTestId("chat-row")).toHaveLength(1));
    expect(document.querySelector("mark")?.textContent).toBe("img");
    expect(document.querySelector("img[src='x']")).toBeNull();
    // A number dialled with "00" finds the member written with "+".
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "0044 7700 900123" } });
    await waitFor(() => expect(screen.getAllByTestId("chat-row")).toHaveLength(1));
    expect(screen.getByText("· with Ann")).toBeInTheDocument();
  });

  it("every listed chat picked sends null (all chats); a subset sends sorted ids; the range resets", async () => {
    localStorage.setItem(KEYS.dateRange, JSON.stringify({ preset: "30d", from: "", to: "" }));
    mount();
    await rows();
    fireEvent.click(screen.getByRole("checkbox", { name: "Select all chats" }));
    fireEvent.click(screen.getByRole("tab", { name: /WhatsApp/ }));
    await rows();
    expect(screen.getByTestId("selection-text").textContent).toBe("2 iMessage selected · last 30 days");
    await confirm();
    await waitFor(() => expect(where()).toBe("/sync"));
    const req = navState();
    expect(req).toMatchObject({ sources: ["imessage"], imessageChatIds: null, whatsappChatIds: [], galleryAssetIds: null, forceFull: true, mode: "forward", windows: null });
    expect(typeof req.kickId).toBe("number");
    expect(req.fromDate).not.toBeNull();
    expect(JSON.parse(localStorage.getItem(KEYS.dateRange)!)).toEqual({ preset: "all", from: "", to: "" });
    expect(JSON.parse(sessionStorage.getItem(KEYS.selection)!)[BACKUP].imessage.sort()).toEqual(["c1", "c2"]);
  });

  it("an account whose history is not complete runs a backfill without a range", async () => {
    fake.answer("get_user_profile", { id: "p1", external_sources: [{ source_name: "imessages", extra_data: { sync_complete: false } }] });
    mount();
    const r = await rows();
    fireEvent.click(within(r[0]).getByRole("checkbox"));
    await confirm();
    await waitFor(() => expect(where()).toBe("/sync"));
    expect(navState()).toMatchObject({ sources: ["imessage"], imessageChatIds: ["c2"], mode: "backfill" });
  });

  it("restores the stored selection of this backup", async () => {
    sessionStorage.setItem(KEYS.selection, JSON.stringify({ [BACKUP]: { imessage: ["c1", "gone"], whatsapp: [] } }));
    mount();
    await waitFor(() => expect(screen.getByTestId("chat-selected-imessage").textContent).toMatch(/^1 of 2 selected/));
  });

  it("a row ticked before the profile answers stays ticked when the stored selection is restored", async () => {
    sessionStorage.setItem(KEYS.selection, JSON.stringify({ [BACKUP]: { imessage: ["c1"], whatsapp: [] } }));
    // The first profile request waits; the check before starting is answered at once.
    const profile = { id: "p1", external_sources: [{ source_name: "imessages", extra_data: { sync_complete: true } }] };
    let answerProfile: (v: unknown) => void = () => undefined;
    let asked = 0;
    fake.answer("get_user_profile", () => (asked++ === 0 ? new Promise((resolve) => (answerProfile = resolve)) : Promise.resolve(profile)));
    mount();
    const r = await rows();
    fireEvent.click(within(r.find((x) => x.textContent?.includes("Bea"))!).getByRole("checkbox"));
    answerProfile(profile);
    await waitFor(() => expect(screen.getByTestId("chat-selected-imessage").textContent).toMatch(/^2 of 2 selected/));
    await confirm();
    await waitFor(() => expect(where()).toBe("/sync"));
    expect(navState()).toMatchObject({ imessageChatIds: null });
  });

  it("the profile failing blocks starting and shows its banner", async () => {
    fake.answer("get_user_profile", () => Promise.reject({ kind: "Network", code: "net.connect", message: "offline" }));
    mount();
    const r = await rows();
    fireEvent.click(within(r[0]).getByRole("checkbox"));
    expect(await screen.findByText("We couldn't load your account info")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /^Braid/ })).toBeDisabled();
  });
});

describe("one chat with a custom range", () => {
  const state = (targetFrom: string, targetTo: string) => ({
    imessage: [{ chatId: "c2", syncComplete: false }],
    whatsapp: [],
    imessageRanges: [{ source: "imessage", chatRef: "c2", targetFrom, targetTo, coveredFrom: null, coveredThrough: null, firstMsgId: null, lastMsgId: null, status: "complete", messageCount: 5, mediaCount: 0 }],
    whatsappRanges: [],
    fetchFailed: false,
  });

  it("a period its coverage already holds starts nothing", async () => {
    localStorage.setItem(KEYS.dateRange, JSON.stringify({ preset: "custom", from: "2024-03-01", to: "2024-03-31" }));
    fake.answer("get_server_chat_sync_state", state("2024-02-01T00:00:00+01:00", "2024-04-15T00:00:00+02:00"));
    mount();
    const r = await rows();
    fireEvent.click(within(r.find((x) => x.textContent?.includes("Bea"))!).getByRole("checkbox"));
    await confirm();
    await waitFor(() => expect(toastStore.list().map((t) => t.message)).toContain("That period is already synced for this chat."));
    expect(where()).toBe("/selective-chats");
  });

  it("coverage in the middle of the range sends the two gaps as windows", async () => {
    localStorage.setItem(KEYS.dateRange, JSON.stringify({ preset: "custom", from: "2024-03-01", to: "2024-03-31" }));
    fake.answer("get_server_chat_sync_state", state("2024-03-10T00:00:00+01:00", "2024-03-20T00:00:00+01:00"));
    mount();
    const r = await rows();
    fireEvent.click(within(r.find((x) => x.textContent?.includes("Bea"))!).getByRole("checkbox"));
    await confirm();
    await waitFor(() => expect(where()).toBe("/sync"));
    expect(navState().windows).toEqual([
      { fromDate: "2024-02-29T23:00:00.000Z", toDate: "2024-03-09T23:00:00.000Z" },
      { fromDate: "2024-03-19T23:00:00.000Z", toDate: "2024-03-31T22:00:00.000Z" },
    ]);
  });
});

describe("the Mac's store", () => {
  beforeEach(() => {
    sessionStorage.setItem(KEYS.backupComplete, JSON.stringify({ backupPath: "mac://messages", udid: "existing-backup", durationSec: 0 }));
    fake.answer("detect_available_sources", { imessage: false, whatsapp: false, gallery: false, macMessages: false });
  });

  it("without Full Disk Access shows the banner on macOS and looks again when the window returns", async () => {
    document.documentElement.setAttribute("data-platform", "macos");
    mount();
    expect(await screen.findByText("Quillmark needs your permission to read your Messages")).toBeInTheDocument();
    const before = fake.called("detect_available_sources").length;
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(fake.called("detect_available_sources").length).toBe(before + 1));
    expect(fake.called("count_backup_messages")).toHaveLength(0);
    fake.answer("open_external_url", null);
    // The banner is back once that look has answered.
    fireEvent.click(await screen.findByRole("button", { name: "Open System Settings" }));
    await waitFor(() => expect(fake.called("open_external_url")[0].args).toEqual({ url: "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles" }));
  });

  it("hides the banner on Linux", async () => {
    mount();
    await waitFor(() => expect(fake.called("detect_available_sources").length).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByText("Quillmark needs your permission to read your Messages")).toBeNull();
  });
});

describe("photos", () => {
  it("an album whose photos are all synced shows Synced and cannot be picked", async () => {
    fake.answer("list_gallery_albums", [
      { albumId: "__all__", title: "Recents", assetCount: 2, unavailableCount: 0, coverAssetId: null, coverThumbnailPath: "", group: "library", parentId: null, isFolder: false },
      { albumId: "7", title: "Trip", assetCount: 1, unavailableCount: 0, coverAssetId: null, coverThumbnailPath: "", group: "albums", parentId: null, isFolder: false },
    ]);
    const asset = (id: string, synced: boolean) => ({ assetId: id, filename: `${id}.jpg`, takenAt: "2024-03-01T10:00:00.000", alreadySynced: synced, resolved: true, resolvedPath: `/b/${id}`, thumbnailPath: "", fileSize: 2048, mediaKind: "photo", burstId: null });
    fake.answer("list_album_assets", (a: Record<string, unknown>) => (a.albumId === "7" ? [asset("p1", true)] : [asset("p1", true), asset("p2", false)]));
    mount();
    await rows();
    fireEvent.click(screen.getByRole("tab", { name: /Photos/ }));
    await waitFor(() => expect(screen.getByText("Synced · All 1 photos already saved")).toBeInTheDocument());
    expect(screen.queryByRole("checkbox", { name: "Select Trip" })).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: "Select Recents" }));
    await waitFor(() => expect(screen.getByTestId("selection-text").textContent).toBe("1 photo selected · all time · ~2 KB"));
  });

  it("counts and sends only the picks inside a narrowed window, where a photo without a capture time always is", async () => {
    // Custom keeps these days: choosing it narrows the window to March 2024.
    localStorage.setItem(KEYS.dateRange, JSON.stringify({ preset: "all", from: "2024-03-01", to: "2024-03-31" }));
    fake.answer("list_gallery_albums", [
      { albumId: "__all__", title: "Recents", assetCount: 4, unavailableCount: 0, coverAssetId: null, coverThumbnailPath: "", group: "library", parentId: null, isFolder: false },
    ]);
    const asset = (id: string, takenAt: string | null) => ({ assetId: id, filename: `${id}.jpg`, takenAt, alreadySynced: false, resolved: true, resolvedPath: `/b/${id}`, thumbnailPath: "", fileSize: 2048, mediaKind: "photo", burstId: null });
    fake.answer("list_album_assets", [
      asset("march", "2024-03-15T10:00:00.000"),
      asset("february", "2024-02-10T10:00:00.000"),
      asset("undated", null),
      // Taken before 2001: the library's text for it is the start of 1970, a real date.
      asset("old", "1970-01-01T00:00:00.000"),
    ]);
    mount();
    await rows();
    fireEvent.click(screen.getByRole("tab", { name: /Photos/ }));
    const text = () => screen.getByTestId("selection-text").textContent;
    const tabCaption = () => within(screen.getByRole("tab", { name: /Photos/ })).getByText(/ selected$/).textContent;
    await waitFor(() => expect(screen.getByRole("checkbox", { name: "Select Recents" })).toBeInTheDocument());
    fireEvent.click(screen.getByRole("checkbox", { name: "Select Recents" }));
    await waitFor(() => expect(text()).toBe("4 photos selected · all time · ~8 KB"));

    fireEvent.click(screen.getByRole("button", { name: "Custom" }));
    await waitFor(() => expect(text()).toMatch(/^2 photos selected · .* · ~4 KB$/));
    expect(tabCaption()).toBe("2 of 2 selected");
    expect(screen.getByTestId("photos-selected").textContent).toMatch(/^2 of 2 selected/);
    // Widening the window again brings the other picks back.
    fireEvent.click(screen.getByRole("button", { name: "All time" }));
    await waitFor(() => expect(text()).toBe("4 photos selected · all time · ~8 KB"));
    fireEvent.click(screen.getByRole("button", { name: "Custom" }));
    await waitFor(() => expect(text()).toMatch(/^2 photos selected/));

    const braid = () => screen.getByRole("button", { name: /^Braid/ });
    await waitFor(() => expect(braid()).toBeEnabled());
    expect(braid().textContent).toBe("Braid 2 selected\u00a0→");
    fireEvent.click(braid());
    const dialog = await screen.findByRole("dialog", { name: "Ready to braid" });
    expect(within(dialog).getByText(/^2 photos · ~4 KB to upload$/)).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: /^Braid/ }));
    await waitFor(() => expect(where()).toBe("/sync"));
    expect(navState()).toMatchObject({ sources: ["gallery"], galleryAssetIds: ["march", "undated"] });
  });
});

describe("a store too old to read", () => {
  const OLD_SMS =
    'Unsupported Messages store: the message table of sms.db is missing ["associated_message_type"]. Messages stores older than macOS 10.12 and iOS 10 aren\'t supported.';
  const OLD_PHOTOS =
    "Unsupported Photos library schema: it has no ZASSET table, as libraries of iOS 13 and older don't. This iOS version's Photos database isn't supported yet.";
  const messagesText = /^This backup’s messages were saved by iOS 9 or older, which Quillmark can’t read/;
  const photosText = /^This backup’s photo library was made by iOS 13 or older, which Quillmark can’t read/;

  it("says so at once where its chats and photos would be, and the other source still lists", async () => {
    fake.answer("detect_available_sources", { imessage: false, whatsapp: true, gallery: false, macMessages: false, tooOld: { imessage: OLD_SMS, gallery: OLD_PHOTOS } });
    fake.answer("count_backup_messages", { imessage: null, whatsapp: { total: 5, new: 5, totalMedia: 0, newMedia: 0 }, tooOld: { imessage: OLD_SMS } });
    const old = { imessage: [], whatsapp: CHATS.whatsapp, tooOld: { imessage: OLD_SMS } };
    fake.answer("list_backup_chat_names", old);
    fake.answer("list_backup_chats", old);
    fake.answer("list_gallery_albums", () => Promise.reject({ kind: "Parse", code: "parse.unspecified", message: OLD_PHOTOS }));
    mount();
    expect((await screen.findByTestId("too-old")).textContent).toMatch(messagesText);
    expect(screen.queryByText("No chats found in this backup.")).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: /WhatsApp/ }));
    await rows();
    expect(screen.queryByTestId("too-old")).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: /Photos/ }));
    expect((await screen.findByTestId("too-old")).textContent).toMatch(photosText);
    expect(screen.queryByText("No photos found in this backup")).toBeNull();
  });

  it("the listing's own reason is shown while the other answers are still out", async () => {
    fake.answer("detect_available_sources", () => new Promise(() => undefined));
    const old = { imessage: [], whatsapp: [], tooOld: { imessage: OLD_SMS } };
    fake.answer("list_backup_chat_names", old);
    fake.answer("list_backup_chats", old);
    mount();
    expect((await screen.findByTestId("too-old")).textContent).toMatch(messagesText);
  });

  it("the summary of a backup holding nothing else says why instead of finding nothing", async () => {
    fake.answer("detect_available_sources", { imessage: false, whatsapp: false, gallery: false, macMessages: false, tooOld: { imessage: OLD_SMS } });
    fake.answer("count_backup_messages", { imessage: null, whatsapp: null, tooOld: { imessage: OLD_SMS } });
    fake.answer("count_gallery_breakdown", () => Promise.reject({ kind: "Database", message: "no library" }));
    fake.answer("count_new_content", { imessageMessages: 0, imessageMedia: 0, whatsappMessages: 0, whatsappMedia: 0, photos: 0 });
    fake.answer("list_backup_chat_names", { imessage: [], whatsapp: [], tooOld: { imessage: OLD_SMS } });
    fake.answer("list_backup_chats", { imessage: [], whatsapp: [], tooOld: { imessage: OLD_SMS } });
    mount({ summary: true });
    await screen.findByText("Nothing in this backup that Quillmark can read");
    expect(screen.getByTestId("too-old").textContent).toMatch(messagesText);
    expect(screen.queryByText("No messages or photos found in this backup")).toBeNull();
  });
});
