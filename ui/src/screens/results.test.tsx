import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);
const { BackupProvider } = await import("../context/BackupContext");
const { RunProviders } = await import("../context/RunContexts");
const { UserProvider } = await import("../context/UserContext");
const { TourProvider, __resetTourForTests } = await import("../components/CoachTour");
const { SyncHistory } = await import("./history/SyncHistory");
const { Stats } = await import("./Stats");
const { Help } = await import("./help/Help");
const { toastStore } = await import("../lib/toasts");
const { KEYS } = await import("../lib/storage");

let go: (to: string, opts?: { state?: unknown }) => void = () => undefined;
function Where() {
  const l = useLocation();
  go = useNavigate();
  return <p data-testid="where">{`${l.pathname}${l.hash}`}</p>;
}
const where = () => screen.getByTestId("where").textContent;

function mount(path: string, node: ReactNode, opts: { state?: unknown; routePath?: string; tour?: boolean } = {}) {
  const page = (
    <Routes>
      <Route path={opts.routePath ?? path.split("#")[0]} element={node} />
      <Route path="*" element={null} />
    </Routes>
  );
  return render(
    <UserProvider>
      <BackupProvider>
        <RunProviders>
          <MemoryRouter initialEntries={[{ pathname: path.split("#")[0], hash: path.includes("#") ? `#${path.split("#")[1]}` : "", state: opts.state }]}>
            <Routes>
              <Route path="*" element={<Where />} />
            </Routes>
            {opts.tour ? <TourProvider>{page}</TourProvider> : page}
          </MemoryRouter>
        </RunProviders>
      </BackupProvider>
    </UserProvider>,
  );
}

const run = (over = {}) => ({
  runId: "r1",
  startedAt: "2024-03-05T10:00:00Z",
  finishedAt: "2024-03-05T10:02:05Z",
  mode: "forward",
  dateFrom: "2024-03-01T00:00:00Z",
  dateTo: "2024-03-31T00:00:00Z",
  sources: [
    { source: "imessage", attempted: true, success: true, messagesNew: 167, mediaNew: 0, mediaUploaded: null, messagesSynced: 200, mediaSynced: 0, mediaPendingRetry: 0, mediaDuplicateContent: 0, chatIds: null, error: null },
    { source: "whatsapp", attempted: true, success: true, messagesNew: 166, mediaNew: 0, messagesSynced: 170, mediaSynced: 0, mediaPendingRetry: 0, chatIds: ["w"], error: null },
    { source: "gallery", attempted: true, success: false, messagesNew: 0, mediaNew: 167, mediaUploaded: 167, messagesSynced: 0, mediaSynced: 170, mediaPendingRetry: 2, chatIds: null, error: "cancelled" },
  ],
  ...over,
});

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  sessionStorage.clear();
  toastStore.clear();
  __resetTourForTests();
  for (const m of ["info", "warn", "error", "debug"] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
  localStorage.setItem(KEYS.userCache, JSON.stringify({ id: "1", name: "Ann Lee", email: "ann@example.com" }));
  fake.answer("log_from_frontend", null);
  fake.answer("list_existing_backups", []);
  fake.answer("get_gallery_stats", { syncedCount: 4 });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("sync history", () => {
  it("an account without runs reached as the home route goes on to discovery and records it", async () => {
    fake.answer("list_sync_runs", []);
    mount("/sync-history", <SyncHistory />, { state: { homeEntry: true } });
    await waitFor(() => expect(where()).toBe("/discovery"));
    expect(localStorage.getItem(KEYS.hasSyncData)).toBe("0");
  });

  it("the same account opening it from the sidebar sees that nothing is braided yet", async () => {
    fake.answer("list_sync_runs", []);
    mount("/discovery", <SyncHistory />, { routePath: "/sync-history" });
    act(() => go("/sync-history"));
    expect(await screen.findByText("Nothing braided yet.")).toBeInTheDocument();
    expect(where()).toBe("/sync-history");
  });

  it("a failed list shows its message and never leaves", async () => {
    fake.answer("list_sync_runs", () => Promise.reject({ kind: "Internal", message: "unknown command: list_sync_runs" }));
    mount("/sync-history", <SyncHistory />, { state: { homeEntry: true } });
    expect(await screen.findByText("Couldn’t load sync history: unknown command: list_sync_runs")).toBeInTheDocument();
    expect(where()).toBe("/sync-history");
    expect(localStorage.getItem(KEYS.hasSyncData)).toBeNull();
  });

  it("lists runs and opens a run's details with shares that add up to 100", async () => {
    fake.answer("list_sync_runs", [run()]);
    mount("/sync-history", <SyncHistory />);
    expect(await screen.findByText("Every thread, accounted for.")).toBeInTheDocument();
    expect(localStorage.getItem(KEYS.hasSyncData)).toBe("1");
    expect(screen.getByText("1 run braided so far.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "View details" }));
    const details = screen.getByTestId("run-details");
    // 167 + 166 + 167 items: 33.4 %, 33.2 %, 33.4 % → whole shares that still add up to 100.
    const shares = ["imessage", "whatsapp", "gallery"].map((s) => within(details).getByTestId(`run-tile-${s}`).textContent ?? "");
    const pct = shares.map((t) => Number(/(\d+)% of this run/.exec(t)![1]));
    expect(pct.reduce((a, b) => a + b, 0)).toBe(100);
    expect(within(details).getByTestId("run-tile-gallery").textContent).not.toContain("messages");
    // A run record's UTC-midnight days are shown as they are.
    expect(within(details).getByText(/Mar 1, 2024 – Mar 31, 2024/)).toBeInTheDocument();
    expect(within(details).getByText("Photos: Cancelled — nothing more was uploaded.")).toBeInTheDocument();
    expect(within(details).getByText("! 2 media waiting to retry")).toBeInTheDocument();
  });

  it("says what a run read but did not send, over its sources, with the next step", async () => {
    const [im, wa] = run().sources;
    fake.answer("list_sync_runs", [run({ sources: [{ ...im, messagesLeftOut: 2 }, { ...wa, messagesLeftOut: 1, mediaNotStaged: 1 }] })]);
    mount("/sync-history", <SyncHistory />);
    const last = await screen.findByTestId("last-sync");
    expect(last.textContent).toContain("4 items weren't sent — the next sync tries them again.");
    expect(within(last).getByText("Needs attention")).toBeInTheDocument();
    expect(screen.getByTestId("timeline").textContent).toContain("4 not sent");
    fireEvent.click(screen.getByRole("button", { name: "View details" }));
    const details = screen.getByTestId("run-details");
    expect(within(details).getByText("! Needs attention")).toBeInTheDocument();
    expect(details.textContent).toContain(
      "3 messages were too large for Harborvale and weren't sent — the next sync tries them again. 1 media file couldn't be copied for the upload — the next sync tries it again.",
    );
  });
});

describe("statistics", () => {
  it("without a summary shows what the contexts followed and falls back to the gallery statistics", async () => {
    sessionStorage.setItem(KEYS.syncState, JSON.stringify({ im: { phase: "complete", summary: { messages: 5, chats: 2, media: 1 } }, gallery: { phase: "complete", summary: null } }));
    mount("/stats", <Stats />);
    expect(await screen.findByText("Your data is safely braided")).toBeInTheDocument();
    const photos = screen.getByTestId("stats-card-gallery");
    await waitFor(() => expect(within(photos).getByText("4")).toBeInTheDocument());
    expect(within(screen.getByTestId("stats-card-imessage")).getByText("5")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "View Chats" }));
    expect(where()).toBe("/selective-chats");
  });
});

describe("help", () => {
  it("searching a word of one troubleshooting symptom shows that topic with the symptom open", async () => {
    mount("/help", <Help />);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search help..." }), { target: { value: "halfway" } });
    const topics = screen.getAllByTestId(/^help-topic-/);
    expect(topics.map((t) => t.getAttribute("data-testid"))).toEqual(["help-topic-troubleshooting"]);
    const open = topics[0].querySelectorAll("details.help-item[open] summary");
    expect(Array.from(open).map((s) => s.textContent)).toEqual(["The backup stops halfway"]);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search help..." }), { target: { value: "zebra" } });
    expect(screen.getByText('No help topics match "zebra". Try a different word, or use the Export logs button below to send us your session.')).toBeInTheDocument();
  });

  it("a fragment shows that topic alone, with its drawings, and a link to another topic works twice", async () => {
    mount("/help#icloud-messages", <Help />, { routePath: "/help" });
    expect(screen.getAllByTestId(/^help-topic-/).map((t) => t.getAttribute("data-testid"))).toEqual(["help-topic-icloud-messages"]);
    expect(screen.getAllByRole("img", { name: /^Step \d/ })).toHaveLength(4);
    act(() => go("/help#how-backups-work"));
    fireEvent.click(screen.getByRole("button", { name: "Photos stored in iCloud →" }));
    expect(where()).toBe("/help#icloud-photos");
    expect(screen.getAllByRole("img", { name: /^Step \d/ })).toHaveLength(5);
  });
});

describe("the coach-mark tour", () => {
  const target = (name: string) => {
    const el = document.createElement("button");
    el.dataset.tour = name;
    el.getBoundingClientRect = () => ({ left: 10, top: 10, width: 100, height: 30, right: 110, bottom: 40, x: 10, y: 10, toJSON: () => ({}) });
    document.body.appendChild(el);
    return el;
  };
  afterEach(() => document.querySelectorAll("[data-tour]").forEach((e) => e.remove()));

  it("shows its steps for an account without runs, and Next moves on", async () => {
    fake.answer("list_sync_runs", []);
    target("discovery-radar");
    target("discovery-existing-backup");
    mount("/discovery", <p>discovery</p>, { tour: true });
    expect(await screen.findByText(/Plug your iPhone into this computer/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(await screen.findByText(/Already backed up this iPhone/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Got it" }));
    await waitFor(() => expect(screen.queryByTestId("tour")).toBeNull());
  });

  it.each([
    ["an account with runs", () => [run()]],
    ["a failed list", () => Promise.reject(new Error("offline"))],
  ])("never shows for %s", async (_n, answer) => {
    fake.answer("list_sync_runs", answer);
    target("discovery-radar");
    mount("/discovery", <p>discovery</p>, { tour: true });
    await waitFor(() => expect(fake.called("list_sync_runs").length).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 400));
    expect(screen.queryByTestId("tour")).toBeNull();
    expect(screen.getByRole("button", { name: "Open Help" })).toBeInTheDocument();
  });

  it("after the first run only the statistics steps appear", async () => {
    let runs: unknown[] = [];
    fake.answer("list_sync_runs", () => runs);
    target("syncing-progress");
    target("discovery-radar");
    mount("/sync", <p>sync</p>, { tour: true, routePath: "/*" });
    expect(await screen.findByText(/Your messages and media are uploading/)).toBeInTheDocument();
    runs = [run()];
    act(() => go("/discovery"));
    await waitFor(() => expect(fake.called("list_sync_runs")).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 400));
    expect(screen.queryByTestId("tour")).toBeNull();
    target("stats-summary");
    act(() => go("/stats"));
    expect(await screen.findByText("Here's what was synced in this run.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Skip tutorial" }));
    await waitFor(() => expect(screen.queryByTestId("tour")).toBeNull());
  });
});
