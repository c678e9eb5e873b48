// "/selective-chats": what is new in the chosen backup, then the chooser of sources, chats,
// photos and a date range, and the request that the sync screen runs.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Navigate, useLocation, useNavigate } from "react-router";
import { Modal } from "../../components/bits";
import { MAC_MESSAGES, useBackup } from "../../context/BackupContext";
import { useTour } from "../../context/TourContext";
import { useRetryWhile } from "../../hooks/useRetryWhile";
import { trackEvent } from "../../lib/analytics";
import { runCounts } from "../../lib/chatOrder";
import { commands, type AssetSummary, type BackupChats, type BackupCompleteness, type ChatSummary, type ServerChatSyncState } from "../../lib/commands";
import { badgeOf, completeSpans, fullyBraided, newSinceLastSync, type CoverageRange, type DaySpan } from "../../lib/coverage";
import { dayOf, monthDayYear, parseInstant, today } from "../../lib/dates";
import { tooOldText } from "../../lib/friendlyErrors";
import { activeSpanText, ALL_TIME, boundsOf, isRangeSet, rangeText, readStoredRange, storeRange, wireBounds, windowDays, type DateRange } from "../../lib/dateRange";
import { localNumber, plural, sizeText } from "../../lib/format";
import { summarise, durationLabel, type Available, type BackupCounts, type GalleryBreakdown, type NewContentCounts } from "../../lib/newContent";
import { platform } from "../../lib/platform";
import { ROUTES } from "../../lib/routes";
import { buildRequest, completionHints, decideMode, photosInWindow, planWindows, type PickedPhoto } from "../../lib/runRequest";
import { getJson, getRaw, KEYS, setJson, setRaw } from "../../lib/storage";
import type { SourceKey } from "../../lib/syncTypes";
import type { RunRecord } from "../../lib/history";
import { showToast } from "../../lib/toasts";
import { uiLog } from "../../lib/uiLog";
import { MacChoiceButton } from "../Discovery";
import { ChatTable, type ChatInfo } from "./ChatTable";
import { DateRangeCard } from "./DateRangeCard";
import { NewContentSummary } from "./NewContentSummary";
import { inRange, PhotosTab, useGallery } from "./PhotosTab";
import { useProfile } from "./useProfile";

const T = { target: "frontend::sync", component: "SourcePicker" };
const FULL_DISK_ACCESS_URL = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
const NBSP = "\u00a0";

// Arrivals whose summary toast was shown, so the toast appears once per arrival.
const toasted = new Set<string>();

export function SelectiveChats() {
  const backup = useBackup();
  const path = backup.complete?.backupPath ?? "";
  if (path === "") return <Navigate to={ROUTES.discovery} replace />;
  return <Chooser key={path} backupPath={path} durationSec={backup.complete?.durationSec ?? 0} />;
}

interface Probe {
  loading: boolean;
  available: Available | null;
  counts: BackupCounts | null;
  breakdown: GalleryBreakdown | null;
  retry: number;
  newContent: NewContentCounts | null;
}

interface Lists {
  chats: BackupChats;
  countsKnown: boolean;
  loading: boolean;
  error: string | null;
  /** The list's key (path and window) these chats belong to. */
  key: string;
}

const EMPTY_CHATS: BackupChats = { imessage: [], whatsapp: [] };
const ok = <V,>(r: PromiseSettledResult<V>): V | null => (r.status === "fulfilled" ? r.value : null);

interface StoredSelection {
  imessage: string[];
  whatsapp: string[];
  /** The picked photos, kept beside the chats so they too are there when the person comes back. */
  photos: Map<string, PickedPhoto>;
}

function readPhotos(v: unknown): Map<string, PickedPhoto> {
  const out = new Map<string, PickedPhoto>();
  if (!v || typeof v !== "object" || Array.isArray(v)) return out;
  for (const [id, p] of Object.entries(v as Record<string, unknown>)) {
    if (!p || typeof p !== "object") continue;
    const { size, takenAt } = p as { size?: unknown; takenAt?: unknown };
    out.set(id, { size: typeof size === "number" ? size : 0, takenAt: typeof takenAt === "string" ? takenAt : null });
  }
  return out;
}

function readSelection(path: string): StoredSelection | null {
  const all = getJson<Record<string, unknown>>("session", KEYS.selection);
  const v = all && typeof all === "object" ? (all[path] as Record<string, unknown> | undefined) : undefined;
  if (!v || !Array.isArray(v.imessage) || !Array.isArray(v.whatsapp)) return null;
  const ids = (a: unknown[]) => a.filter((x): x is string => typeof x === "string");
  return { imessage: ids(v.imessage), whatsapp: ids(v.whatsapp), photos: readPhotos(v.photos) };
}

function writeSelection(path: string, picked: { imessage: Set<string>; whatsapp: Set<string> }, photos: Map<string, PickedPhoto>): void {
  const all = getJson<Record<string, unknown>>("session", KEYS.selection);
  setJson("session", KEYS.selection, {
    ...(all && typeof all === "object" ? all : {}),
    [path]: { imessage: [...picked.imessage], whatsapp: [...picked.whatsapp], photos: Object.fromEntries(photos) },
  });
}

function Banner({ tone, title, body, children }: { tone: "error" | "warning" | "hint"; title?: string; body: string; children?: ReactNode }) {
  return (
    <div className={`notice notice-${tone} banner`} role={tone === "error" ? "alert" : "note"}>
      <div>
        {title && <strong>{title}</strong>}
        <div>{body}</div>
      </div>
      {children && <div className="row gap">{children}</div>}
    </div>
  );
}

function Chooser({ backupPath, durationSec }: { backupPath: string; durationSec: number }) {
  const location = useLocation();
  const navigate = useNavigate();
  const tour = useTour();
  const isMac = backupPath === MAC_MESSAGES;
  const arrivedWithSummary = (location.state as { summary?: boolean } | null)?.summary === true;
  const profile = useProfile();

  // ---- date range ----
  const [range, setRangeState] = useState<DateRange>(readStoredRange);
  const setRange = (r: DateRange) => {
    setRangeState(r);
    storeRange(r);
  };
  const bounds = useMemo(() => boundsOf(range), [range]);
  const rangeSet = isRangeSet(bounds);
  const wire = wireBounds(bounds);
  const { first: windowFirst, last: windowLast } = windowDays(bounds);

  // ---- chat lists ----
  // Asked before the counts below: the browser opens only a few connections to the
  // program at once, and the list is what the chooser waits for.
  const listKey = `${backupPath}|${wire.fromDate}|${wire.toDate}`;
  const [lists, setLists] = useState<Lists>({ chats: EMPTY_CHATS, countsKnown: false, loading: true, error: null, key: "" });
  const [picked, setPicked] = useState<{ imessage: Set<string>; whatsapp: Set<string> }>(() => ({ imessage: new Set(), whatsapp: new Set() }));
  // The pause absorbs quick changes of the range; the list on arrival has none to wait for.
  const lastListed = useRef<string | null>(null);
  useEffect(() => {
    let gone = false;
    let full = false;
    setLists((l) => ({ ...l, loading: true, error: null }));
    const pause = lastListed.current !== null && lastListed.current !== listKey ? 400 : 0;
    lastListed.current = listKey;
    const ask = () => {
      commands
        .listBackupChatNames(backupPath, wire.fromDate, wire.toDate)
        .then((r) => {
          if (gone || full || !r) return;
          setLists({ chats: { imessage: r.imessage ?? [], whatsapp: r.whatsapp ?? [], tooOld: r.tooOld }, countsKnown: false, loading: true, error: null, key: listKey });
        })
        .catch(() => undefined);
      commands
        .listBackupChats(backupPath, wire.fromDate, wire.toDate)
        .then((r) => {
          full = true;
          if (gone) return;
          const chats = { imessage: r?.imessage ?? [], whatsapp: r?.whatsapp ?? [], tooOld: r?.tooOld };
          setLists({ chats, countsKnown: true, loading: false, error: null, key: listKey });
          const keep = (ids: Set<string>, list: ChatSummary[]) => {
            const listed = new Set(list.map((c) => c.chatId));
            return new Set([...ids].filter((id) => listed.has(id)));
          };
          setPicked((p) => ({ imessage: keep(p.imessage, chats.imessage), whatsapp: keep(p.whatsapp, chats.whatsapp) }));
        })
        .catch((e) => {
          if (gone) return;
          uiLog.warn("list_backup_chats failed", { ...T, error: e });
          setLists((l) => ({ ...l, loading: false, error: "Could not load conversations. Check the backup path and try again." }));
        });
    };
    // Without a pause the calls go out now, not after the rest of this render's work.
    const t = pause > 0 ? setTimeout(ask, pause) : undefined;
    if (pause === 0) ask();
    return () => {
      gone = true;
      clearTimeout(t);
    };
  }, [listKey, backupPath, wire.fromDate, wire.toDate]);
  useEffect(() => () => void commands.cancelChatList().catch(() => undefined), []);

  // ---- probe ----
  const [probe, setProbe] = useState<Probe>({ loading: true, available: null, counts: null, breakdown: null, retry: 0, newContent: null });
  const [probeRound, setProbeRound] = useState(0);
  const [sources, setSources] = useState<Set<SourceKey>>(() => new Set(["imessage", "whatsapp"]));
  const firstProbe = useRef(true);
  useEffect(() => {
    let gone = false;
    setProbe((p) => ({ ...p, loading: true }));
    Promise.allSettled([
      commands.detectAvailableSources(backupPath),
      isMac ? Promise.resolve(null) : commands.countBackupMessages(backupPath),
      commands.countGalleryBreakdown(backupPath),
      commands.countGalleryPendingRetry(backupPath),
      commands.countNewContent(backupPath),
    ]).then(([av, counts, bd, retry, nc]) => {
      if (gone) return;
      if (av.status === "rejected" || counts.status === "rejected")
        uiLog.warn("SourcePicker probe (detect + count) failed", { ...T, error: av.status === "rejected" ? av.reason : (counts as PromiseRejectedResult).reason });
      const available = ok(av);
      const breakdown = ok(bd);
      const retryCount = typeof ok(retry) === "number" ? (ok(retry) as number) : 0;
      setProbe({ loading: false, available, counts: ok(counts), breakdown, retry: retryCount, newContent: ok(nc) });
      setSources((prev) => {
        const next = new Set(prev);
        if (isMac && available?.imessage) next.add("imessage");
        if (firstProbe.current) {
          firstProbe.current = false;
          for (const k of ["imessage", "whatsapp", "gallery"] as SourceKey[]) if (available && !available[k]) next.delete(k);
          if (breakdown && breakdown.device > 0 && breakdown.alreadySynced + retryCount >= breakdown.device) next.delete("gallery");
        }
        return next;
      });
    });
    return () => {
      gone = true;
    };
  }, [backupPath, isMac, probeRound]);

  // The Mac's store without Full Disk Access: coming back to the window looks again.
  const macClosed = isMac && !probe.loading && probe.available?.imessage !== true;
  useEffect(() => {
    if (!macClosed) return;
    const onFocus = () => setProbeRound((r) => r + 1);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [macClosed]);

  // ---- the service's view of the chats, and the run history ----
  const [server, setServer] = useState<ServerChatSyncState | null>(null);
  const [serverRetry, setServerRetry] = useState(false);
  const fetchServer = useCallback(() => {
    commands
      .getServerChatSyncState()
      .then((s) => {
        setServer(s ?? null);
        setServerRetry(s?.fetchFailed === true);
      })
      .catch((e) => {
        uiLog.warn("get_server_chat_sync_state failed", { ...T, error: e });
        setServerRetry(true);
      });
  }, []);
  useEffect(fetchServer, [fetchServer]);
  useRetryWhile(serverRetry, fetchServer, 15_000);
  // What the service holds of the chats could be read: until then no chat is "Not braided".
  const serverKnown = server !== null && server.fetchFailed !== true;

  const [history, setHistory] = useState<RunRecord[]>([]);
  useEffect(() => {
    commands
      .listSyncRuns(100)
      .then((r) => setHistory(Array.isArray(r) ? r : []))
      .catch(() => setHistory([]));
  }, []);

  // ---- the chat and photo selection, restored once per backup path ----
  // As soon as the chats are listed: an account or a service slow to answer (or failing)
  // must not leave the person without the picks they made.
  const restored = useRef(false);
  const [photosRestored, setPhotosRestored] = useState<Map<string, PickedPhoto> | null>(null);
  const listsHere = lists.key === listKey && (lists.chats.imessage.length > 0 || lists.chats.whatsapp.length > 0);
  useEffect(() => {
    if (restored.current || !listsHere) return;
    restored.current = true;
    const stored = readSelection(backupPath);
    if (stored && stored.photos.size > 0) setPhotosRestored(stored.photos);
    const listed = (l: ChatSummary[]) => new Set(l.map((c) => c.chatId));
    const keep = (ids: string[] | undefined, l: ChatSummary[], now: Set<string>) => {
      const here = listed(l);
      return new Set([...now, ...(ids ?? []).filter((id) => here.has(id))]);
    };
    // Rows can be ticked before the profile and the service answer; those ticks stay.
    setPicked((now) => ({ imessage: keep(stored?.imessage, lists.chats.imessage, now.imessage), whatsapp: keep(stored?.whatsapp, lists.chats.whatsapp, now.whatsapp) }));
  }, [listsHere, backupPath, lists.chats]);

  // ---- per-chat coverage ----
  const visible = useMemo(() => {
    // Once the counts are known, chats without messages and media are hidden.
    const hide = (l: ChatSummary[]) => (lists.countsKnown ? l.filter((c) => (c.messageCount ?? 0) > 0 || (c.mediaCount ?? 0) > 0) : l);
    return { imessage: hide(lists.chats.imessage), whatsapp: isMac ? [] : hide(lists.chats.whatsapp) };
  }, [lists, isMac]);
  const todayDay = today();
  const infos = useMemo(() => {
    const build = (source: "imessage" | "whatsapp") => {
      const entries = new Map((server?.[source] ?? []).map((e) => [e.chatId, e]));
      const ranges = new Map<string, CoverageRange[]>();
      for (const r of (source === "imessage" ? server?.imessageRanges : server?.whatsappRanges) ?? []) {
        if (!ranges.has(r.chatRef)) ranges.set(r.chatRef, []);
        ranges.get(r.chatRef)!.push(r);
      }
      const list = visible[source];
      const counts = runCounts(history, source, list.map((c) => c.chatId));
      const out = new Map<string, ChatInfo>();
      for (const c of list) {
        const rs = ranges.get(c.chatId) ?? [];
        const sv = entries.get(c.chatId);
        const isNew = newSinceLastSync(c, sv, rs, isMac);
        const full = fullyBraided(c, { windowFirst, windowLast, today: todayDay, rangeSet, ranges: rs, server: sv, isNew });
        out.set(c.chatId, { ranges: rs, server: sv, isNew, badge: badgeOf(full, sv, rs, serverKnown), runs: counts.get(c.chatId) ?? 0 });
      }
      return out;
    };
    return { imessage: build("imessage"), whatsapp: build("whatsapp") };
  }, [server, serverKnown, visible, history, isMac, windowFirst, windowLast, todayDay, rangeSet]);

  // ---- photos ----
  // Offered whatever the account's state: an account that could not be read blocks the
  // start, not the choice (the picks stay for when it answers).
  const photosOffered = !isMac;
  const gallery = useGallery(backupPath, photosOffered);
  // Every pick is kept; what is shown, counted and sent is the picks inside the window.
  const [allPhotos, setPhotos] = useState<Map<string, PickedPhoto>>(new Map());
  useEffect(() => {
    if (photosRestored) setPhotos((now) => new Map([...photosRestored, ...now]));
  }, [photosRestored]);
  useEffect(() => {
    if (restored.current) writeSelection(backupPath, picked, allPhotos);
  }, [picked, allPhotos, backupPath]);
  const setPhotosPicked = useCallback((list: AssetSummary[], on: boolean) => {
    setPhotos((m) => {
      const next = new Map(m);
      for (const a of list) {
        if (on) next.set(a.assetId, { size: a.fileSize ?? 0, takenAt: a.takenAt });
        else next.delete(a.assetId);
      }
      return next;
    });
  }, []);
  const photos = useMemo(() => photosInWindow(allPhotos, bounds), [allPhotos, bounds]);
  const galleryPicked = photosOffered && probe.available?.gallery !== false && photos.size > 0;
  const photoTotal = useMemo(() => {
    const all = gallery.assets.get("__all__");
    if (all && rangeSet) return all.filter((a) => inRange(a, bounds)).length;
    const lib = gallery.albums?.find((a) => a.albumId === "__all__");
    return lib?.assetCount ?? Math.max(0, ...(gallery.albums ?? []).map((a) => a.assetCount));
  }, [gallery.assets, gallery.albums, rangeSet, bounds]);
  const photoBytes = useMemo(() => [...photos.values()].reduce((a, p) => a + p.size, 0), [photos]);

  // ---- stores too old to read ----
  // Said where their chats or photos would be, from whichever answer names them first.
  const tooOld = (source: SourceKey): string | null => {
    const reason = (source !== "gallery" ? lists.chats.tooOld?.[source] : undefined) ?? probe.available?.tooOld?.[source] ?? probe.counts?.tooOld?.[source];
    return reason ? tooOldText(reason) : null;
  };
  const tooOldTexts = (["imessage", "whatsapp", "gallery"] as SourceKey[]).map(tooOld).filter((t): t is string => t !== null);

  // ---- summary ----
  const [showSummary, setShowSummary] = useState(arrivedWithSummary && !isMac);
  const counting = probe.loading;
  const figures = summarise({
    counts: probe.counts,
    newContent: probe.newContent,
    breakdown: probe.breakdown,
    retryCount: probe.retry,
    available: probe.available,
    profile: profile.status,
    counting,
  });
  const reported = useRef<string | null>(null);
  useEffect(() => {
    if (!showSummary || counting || profile.status === "loading" || reported.current === figures.state) return;
    reported.current = figures.state;
    trackEvent("new_content_summary_shown", {
      state: figures.state,
      imessageNew: figures.imessageNew,
      whatsappNew: figures.whatsappNew,
      attachmentsNew: figures.attachmentsNew,
      photosNew: figures.photosNew,
    });
  }, [showSummary, counting, profile.status, figures]);
  useEffect(() => {
    if (!arrivedWithSummary || toasted.has(location.key)) return;
    toasted.add(location.key);
    showToast(isMac ? "Your Mac messages are ready. Pick what to braid next." : `Your iPhone backup is ready (${durationLabel(durationSec)}). Pick what to braid next.`, {
      tone: "success",
      duration: 5500,
    });
  }, [arrivedWithSummary, isMac, durationSec, location.key]);

  // ---- a backup folder that is gone ----
  // Deleted or moved since it was chosen: the person is told so and offered a new one,
  // not an empty list.
  const [backupGone, setBackupGone] = useState(false);
  useEffect(() => {
    if (isMac) return;
    let gone = false;
    commands
      .validateExistingBackup(backupPath)
      .then(() => !gone && setBackupGone(false))
      .catch(() => {
        // The answer names the folder (and the phone in it): the log says only that it is gone.
        uiLog.warn("validate_existing_backup rejected the chosen backup", T);
        if (!gone) setBackupGone(true);
      });
    return () => {
      gone = true;
    };
  }, [backupPath, isMac]);
  const newBackup = () => navigate(ROUTES.discovery, { state: { freshBackup: true } });

  // ---- notices ----
  const [completeness, setCompleteness] = useState<BackupCompleteness | null>(null);
  const [ageDismissed, setAgeDismissed] = useState(false);
  const [guideDismissed, setGuideDismissed] = useState(() => getRaw("local", KEYS.selectiveFirstRunDismissed) === "1");
  useEffect(() => {
    if (isMac) return;
    commands
      .checkBackupCompleteness(backupPath)
      .then((c) => setCompleteness(c ?? null))
      .catch(() => undefined);
  }, [backupPath, isMac]);

  // ---- tabs, footer, confirmation ----
  const [tab, setTab] = useState<SourceKey>("imessage");
  const [confirming, setConfirming] = useState(false);
  const pickedIn = (s: "imessage" | "whatsapp") => visible[s].filter((c) => picked[s].has(c.chatId));
  const imPicked = pickedIn("imessage");
  const waPicked = pickedIn("whatsapp");
  const chatCount = imPicked.length + waPicked.length;
  const nothing = chatCount === 0 && !galleryPicked;
  const selectionParts = [
    imPicked.length > 0 ? `${imPicked.length} iMessage` : null,
    waPicked.length > 0 ? `${waPicked.length} WhatsApp` : null,
    galleryPicked ? `${photos.size} ${plural(photos.size, "photo", "photos")}` : null,
  ].filter((x): x is string => x !== null);
  const fullPicked = [...imPicked.filter((c) => infos.imessage.get(c.chatId)?.badge === "full"), ...waPicked.filter((c) => infos.whatsapp.get(c.chatId)?.badge === "full")].length;
  const selectionCount = chatCount + (galleryPicked ? photos.size : 0);
  const primaryLabel = profile.refreshing ? "Checking…" : nothing ? `Braid${NBSP}→` : `Braid ${selectionCount} selected${NBSP}→`;
  const primaryDisabled = nothing || profile.refreshing || profile.status === "failed";

  // The one chat picked, for the calendar's "Already synced" days and the windows.
  const onlyChat: { source: "imessage" | "whatsapp"; chat: ChatSummary } | null =
    chatCount === 1 ? (imPicked.length === 1 ? { source: "imessage", chat: imPicked[0] } : { source: "whatsapp", chat: waPicked[0] }) : null;
  const syncedSpans: DaySpan[] = onlyChat ? completeSpans(infos[onlyChat.source].get(onlyChat.chat.chatId)?.ranges ?? []) : [];

  const toggle = (s: "imessage" | "whatsapp") => (id: string) =>
    setPicked((p) => {
      const next = new Set(p[s]);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return { ...p, [s]: next };
    });
  const setMany = (s: "imessage" | "whatsapp") => (ids: string[], on: boolean) =>
    setPicked((p) => {
      const next = new Set(p[s]);
      for (const id of ids) {
        if (on) next.add(id);
        else next.delete(id);
      }
      return { ...p, [s]: next };
    });
  const toggleIm = useMemo(() => toggle("imessage"), []);
  const toggleWa = useMemo(() => toggle("whatsapp"), []);

  const start = async () => {
    setConfirming(false);
    const chosen = new Set<SourceKey>([...sources].filter((s) => s !== "gallery"));
    if (galleryPicked) chosen.add("gallery");
    const picks = {
      sources: chosen,
      listed: { imessage: visible.imessage.map((c) => c.chatId), whatsapp: visible.whatsapp.map((c) => c.chatId) },
      picked,
      photos: new Set(photos.keys()),
      photosOffered: photosOffered && probe.available?.gallery !== false,
      isMac,
    };
    const draft = buildRequest(picks, wire, "forward", Date.now());
    let windows = null;
    if (onlyChat && server && range.preset === "custom" && windowLast !== null && !galleryPicked) {
      const plan = planWindows(windowFirst, windowLast, infos[onlyChat.source].get(onlyChat.chat.chatId)?.ranges ?? []);
      if (plan.kind === "covered") {
        showToast("That period is already synced for this chat.", { tone: "success", duration: 4500 });
        return;
      }
      if (plan.kind === "gaps") windows = plan.windows;
    }
    const hints = completionHints({ imessage: imPicked.map((c) => c.chatId), whatsapp: waPicked.map((c) => c.chatId) }, server);
    trackEvent("sync_clicked", { sources: draft.sources, mode: decideMode(draft.sources, profile.profile, hints, rangeSet) });
    const fresh = await profile.refresh();
    const mode = decideMode(draft.sources, fresh ?? profile.profile, hints, rangeSet);
    const request = { ...draft, mode, windows };
    uiLog.info("sync initiated from SourcePicker", { ...T, sources: request.sources, forceFull: true, mode, hints });
    navigate(ROUTES.sync, { state: request });
    setRange({ ...ALL_TIME });
  };

  // ---- view ----
  const header = (title: string, macSource: string) => (
    <header className="page-header">
      <h1 className="heading">{title}</h1>
      <div className="row gap">
        <MacChoiceButton source={macSource} />
        <button
          type="button"
          className="btn"
          onClick={() => {
            trackEvent("help_opened", { source: "selective_header" });
            navigate(ROUTES.help);
          }}
        >
          Open Help
        </button>
      </div>
    </header>
  );

  if (showSummary)
    return (
      <div className="page">
        {header("New content found", "new_content")}
        <NewContentSummary
          figures={figures}
          tooOld={tooOldTexts}
          counting={counting}
          retrying={profile.status === "loading"}
          onRetry={() => void profile.fetch().catch(() => undefined)}
          onBack={() => navigate(ROUTES.discovery)}
          onContinue={() => {
            trackEvent("new_content_summary_continue_clicked", { state: figures.state, total: figures.total });
            setShowSummary(false);
          }}
        />
      </div>
    );

  const notices: ReactNode[] = [];
  if (backupGone)
    notices.push(
      <Banner key="gone" tone="error" title="This backup isn’t on this computer anymore" body="It may have been moved or deleted outside Quillmark. Take a new backup of your iPhone to choose what to sync.">
        <button type="button" className="btn btn-primary" onClick={newBackup}>
          Take a new backup
        </button>
      </Banner>,
    );
  if (isMac && !probe.loading && probe.available?.imessage !== true && platform() === "macos")
    notices.push(
      <Banner key="fda" tone="error" title="Quillmark needs your permission to read your Messages" body="Click the button below, go to Privacy & Security → Full Disk Access, turn on Quillmark, and come back. If this message stays, close Quillmark and open it again.">
        <button type="button" className="btn" onClick={() => void commands.openExternalUrl(FULL_DISK_ACCESS_URL).catch(() => undefined)}>
          Open System Settings
        </button>
      </Banner>,
    );
  if (profile.status === "failed")
    notices.push(
      <Banner key="profile" tone="warning" title="We couldn't load your account info" body="Sync is paused until we can confirm your account. Please check your internet connection — we'll keep retrying automatically.">
        <button type="button" className="btn" disabled={profile.refreshing} onClick={() => void profile.refresh()}>
          {profile.refreshing ? "Checking…" : "Try again"}
        </button>
      </Banner>,
    );
  const taken = parseInstant(completeness?.takenAt);
  const ageDays = taken ? Math.floor((Date.now() - taken.getTime()) / 86_400_000) : 0;
  if (taken && ageDays >= 1 && !ageDismissed) {
    const age = ageDays === 1 ? "1 day" : `${ageDays} days`;
    notices.push(
      <Banner key="age" tone="hint" title={`Backup from ${monthDayYear(dayOf(taken))} (${age} old)`} body={`Your backup is ${age} old. Connect your iPhone to update your backup with the latest WhatsApp messages, iMessages, and Photos.`}>
        <button type="button" className="btn" onClick={() => navigate(ROUTES.discovery, { state: { freshBackup: true } })}>
          Connect iPhone to Update
        </button>
        <button type="button" className="icon-btn" aria-label="Dismiss" onClick={() => setAgeDismissed(true)}>
          ×
        </button>
      </Banner>,
    );
  }
  if (!guideDismissed && !tour.active)
    notices.push(
      <Banner key="guide" tone="hint" body="Tick the chats and photos you want to braid — selected items show a checkmark. When you're ready, click Braid at the bottom.">
        <button
          type="button"
          className="icon-btn"
          aria-label="Dismiss"
          onClick={() => {
            setRaw("local", KEYS.selectiveFirstRunDismissed, "1");
            setGuideDismissed(true);
          }}
        >
          ×
        </button>
      </Banner>,
    );

  const rangeLabel = rangeText(range);
  const tabs: Array<{ key: SourceKey; label: string; selected: number; total: number }> = [
    { key: "imessage", label: "iMessage", selected: imPicked.length, total: visible.imessage.length },
    ...(isMac ? [] : [{ key: "whatsapp" as SourceKey, label: "WhatsApp", selected: waPicked.length, total: visible.whatsapp.length }]),
    ...(photosOffered ? [{ key: "gallery" as SourceKey, label: "Photos", selected: photos.size, total: photoTotal }] : []),
  ];
  const activeTab = tabs.some((t) => t.key === tab) ? tab : "imessage";

  return (
    <div className="page page-wide selective">
      {header("Choose what to sync", "selective")}
      {notices.length > 0 && (
        <div className="notices">
          {notices[0]}
          {notices.length > 1 && (
            <details>
              <summary>{`Things to know (${notices.length - 1})`}</summary>
              {notices.slice(1)}
            </details>
          )}
        </div>
      )}
      {completeness && completeness.complete === false && (
        <div className="partial-backup">
          <span className="chip chip-gold">{`Partial backup (~${Math.round((completeness.presentRatio ?? 0) * 100)}%) — re-take for everything`}</span>
        </div>
      )}
      <DateRangeCard range={range} onChange={setRange} synced={syncedSpans} />
      <div className="card">
        <div className="tabs" role="tablist" data-tour="selective-tabs">
          {tabs.map((t) => (
            <button key={t.key} type="button" role="tab" aria-selected={activeTab === t.key} className={`tab ${activeTab === t.key ? "tab-current" : ""}`} onClick={() => setTab(t.key)}>
              <span>{t.label}</span>
              <span className="caption">{`${localNumber(t.selected)} of ${localNumber(t.total)} selected`}</span>
            </button>
          ))}
        </div>
        {activeTab === "gallery" ? (
          <PhotosTab gallery={gallery} tooOld={tooOld("gallery")} breakdown={probe.breakdown} bounds={bounds} rangeSet={rangeSet} picked={photos} setPicked={setPhotosPicked} total={photoTotal} />
        ) : (
          <ChatTable
            key={activeTab}
            source={activeTab}
            chats={visible[activeTab]}
            info={infos[activeTab]}
            picked={picked[activeTab]}
            loading={lists.loading}
            error={lists.error}
            countsKnown={lists.countsKnown}
            isMac={isMac}
            windowOpen={windowLast === null}
            rangeSet={rangeSet}
            rangeLine={activeSpanText(bounds)}
            rangeUpper={rangeLabel.toUpperCase()}
            onToggle={activeTab === "imessage" ? toggleIm : toggleWa}
            onSetMany={setMany(activeTab)}
            backupGone={backupGone}
            tooOld={tooOld(activeTab)}
          />
        )}
      </div>
      <footer className="footer-bar">
        <div className="footer-text">
          <div data-testid="selection-text">
            {nothing
              ? "Nothing selected yet — tick the chats or photos you want to braid."
              : `${selectionParts.join(" · ")} selected · ${rangeLabel}${galleryPicked ? ` · ~${sizeText(photoBytes)}` : ""}`}
          </div>
          {fullPicked > 0 && (
            <div className="caption">
              {fullPicked === chatCount && !galleryPicked ? "All already synced. Only new messages will be added." : `${fullPicked} already synced. Only their new messages will be added.`}
            </div>
          )}
        </div>
        <button
          type="button"
          className="btn"
          onClick={() => {
            setPicked({ imessage: new Set(), whatsapp: new Set() });
            setPhotos(new Map());
          }}
        >
          Clear selection
        </button>
        <button type="button" className="btn btn-primary" data-tour="selective-braid" disabled={primaryDisabled} onClick={() => setConfirming(true)}>
          {primaryLabel}
        </button>
      </footer>
      {confirming && (
        <Modal label="Ready to braid" onClose={() => setConfirming(false)}>
          <h2 className="heading">Ready to braid</h2>
          <p className="muted">{`${selectionCount} selected · ${rangeLabel}`}</p>
          {(["imessage", "whatsapp"] as const).map((s) => {
            const list = s === "imessage" ? imPicked : waPicked;
            if (list.length === 0) return null;
            return (
              <div key={s} className="confirm-group">
                <p className="eyebrow">{s === "imessage" ? "iMessage" : "WhatsApp"}</p>
                <ul className="plain-list confirm-list">
                  {list.map((c) => (
                    <li key={c.chatId} className="row between">
                      <span>{c.displayName || c.identifier || c.chatId}</span>
                      <span className="caption">{lists.countsKnown ? `${localNumber(c.messageCount ?? 0)} messages + ${localNumber(c.mediaCount ?? 0)} media` : "counting…"}</span>
                    </li>
                  ))}
                </ul>
              </div>
            );
          })}
          {galleryPicked && (
            <div className="confirm-group">
              <p className="eyebrow">Photos</p>
              <p>{`${localNumber(photos.size)} ${plural(photos.size, "photo", "photos")} · ~${sizeText(photoBytes)} to upload`}</p>
            </div>
          )}
          <div className="row end">
            <button type="button" className="btn" onClick={() => setConfirming(false)}>
              Back
            </button>
            <button type="button" className="btn btn-primary" disabled={primaryDisabled} onClick={() => void start()}>
              {primaryLabel}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
