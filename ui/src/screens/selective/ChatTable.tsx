// One messaging tab of the chooser: the chats of a source with their coverage, a search,
// an order, and the check boxes the selection is made with. Every name and number here
// comes from the backup or the service and is rendered as text, never as markup.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { Loader, Modal } from "../../components/bits";
import { commands, type ChatSummary, type ChatSyncSummary } from "../../lib/commands";
import { highlightParts, matchChat, memberNumber, searchTerm } from "../../lib/chatSearch";
import { ORDER_LABELS, sortChats, type ChatOrder } from "../../lib/chatOrder";
import { BADGE_LABELS, BADGE_LEGEND, spanOf, spanText, badgeTooltip, type Badge, type CoverageRange, type DaySpan, type ServerChatEntry } from "../../lib/coverage";
import { dayMonthYear, dayOf, monthDayYear, parseInstant } from "../../lib/dates";
import { errorText } from "../../lib/errors";
import { localNumber, plural } from "../../lib/format";

export interface ChatInfo {
  ranges: CoverageRange[];
  server: ServerChatEntry | undefined;
  isNew: boolean;
  badge: Badge;
  runs: number;
}

export const PAGE = 200;
const LOADER = ["LOADING CONVERSATIONS…", "READING YOUR BACKUP…", "COUNTING MESSAGES…"];

function useCycling(lines: string[], on: boolean): string {
  const [i, setI] = useState(0);
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setI((x) => (x + 1) % lines.length), 1600);
    return () => clearInterval(t);
  }, [lines, on]);
  return lines[i % lines.length];
}

/** A name with the search term marked, built from text nodes only. */
export function Highlighted({ text, term }: { text: string; term: string }) {
  return (
    <>
      {highlightParts(text, term).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}

const dateCell = (v: string | null | undefined) => {
  const d = parseInstant(v);
  return d ? dayMonthYear(dayOf(d)) : "—";
};

interface RowProps {
  chat: ChatSummary;
  info: ChatInfo;
  picked: boolean;
  whatsapp: boolean;
  isMac: boolean;
  windowOpen: boolean;
  countsKnown: boolean;
  term: string;
  via: string[];
  wide: boolean;
  onToggle: (id: string) => void;
  onMembers: (c: ChatSummary) => void;
  onHistory: (c: ChatSummary) => void;
}

const ChatRow = memo(function ChatRow({ chat, info, picked, whatsapp, isMac, windowOpen, countsKnown, term, via, wide, onToggle, onMembers, onHistory }: RowProps) {
  const name = chat.displayName || chat.identifier || chat.chatId;
  const cloud = isMac ? chat.mediaMissing : chat.mediaNotInBackup;
  const memberCount = chat.members?.length ?? 0;
  return (
    <tr className={picked ? "row-picked" : undefined} data-testid="chat-row">
      <td>
        <input type="checkbox" checked={picked} aria-label={`${picked ? "Deselect" : "Select"} ${name}`} onChange={() => onToggle(chat.chatId)} />
      </td>
      <td className="chat-name">
        <span className="chat-title">
          <Highlighted text={name} term={term} />
        </span>
        {chat.isGroup && (
          <button
            type="button"
            className="chip chip-button"
            title={memberCount > 0 ? `${memberCount} members — click to view` : "No members recorded in this backup"}
            onClick={() => onMembers(chat)}
          >
            {memberCount > 0 ? memberCount : "group"}
          </button>
        )}
        {via.length > 0 && <span className="caption">{` · with ${via.join(", ")}`}</span>}
      </td>
      <td className="mono">{dateCell(chat.windowFirstActivity)}</td>
      <td className="mono">{dateCell(chat.lastActivity)}</td>
      <td className="mono">
        {countsKnown ? localNumber(chat.messageCount ?? 0) : "…"}
        {windowOpen && info.isNew && (
          <span className="chip chip-gold" aria-label="New messages" title="This chat has new messages since your last sync. Sync again to add them.">
            New
          </span>
        )}
      </td>
      <td className="mono">
        {countsKnown ? ((chat.mediaCount ?? 0) === 0 ? "—" : localNumber(chat.mediaCount)) : "…"}
        {(cloud ?? 0) > 0 && <CloudBadge n={cloud} isMac={isMac} />}
      </td>
      <td>
        <span className={`badge badge-${info.badge}`} title={badgeTooltip(info.badge, chat, { whatsapp, isMac, ranges: info.ranges, server: info.server })}>
          {info.badge === "full" && "✓ "}
          {BADGE_LABELS[info.badge]}
        </span>
      </td>
      {wide && (
        <td>
          {info.server || info.ranges.length > 0 ? (
            <button type="button" className="link-btn" onClick={() => onHistory(chat)}>
              {info.ranges.length > 0 ? `${info.ranges.length} ${plural(info.ranges.length, "upload", "uploads")} · View` : "View"}
            </button>
          ) : (
            <span className="caption">No uploads</span>
          )}
        </td>
      )}
    </tr>
  );
});

function CloudBadge({ n, isMac }: { n: number; isMac: boolean }) {
  const [open, setOpen] = useState(false);
  const one = n === 1;
  const body = isMac
    ? `${one ? "It isn't" : "They aren't"} downloaded to this Mac, so ${one ? "it was" : "they were"} skipped. Open this chat in Messages on your Mac to download ${one ? "it" : "them"}, then sync again.`
    : `${one ? "It wasn't" : "They weren't"} in this backup, so ${one ? "it was" : "they were"} skipped. Open this chat in Messages on your iPhone to download ${one ? "it" : "them"}, then take a new backup and sync again.`;
  return (
    <span className="popover-anchor">
      <button type="button" className="chip chip-mauve chip-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        ☁ {n}
      </button>
      {open && (
        <span className="popover" role="note">
          <strong>{`${n} ${one ? "photo is" : "photos are"} in iCloud`}</strong> {body}
        </span>
      )}
    </span>
  );
}

function CloseRow({ onClose }: { onClose: () => void }) {
  return (
    <div className="row end">
      <button type="button" className="btn" onClick={onClose}>
        Close
      </button>
    </div>
  );
}

function MembersDialog({ chat, onClose }: { chat: ChatSummary; onClose: () => void }) {
  const members = chat.members ?? [];
  return (
    <Modal label="Group members" onClose={onClose}>
      <h2 className="heading">Group members</h2>
      {members.length === 0 ? (
        <p className="muted">This backup doesn't record the participant list for this group.</p>
      ) : (
        <ul className="plain-list members">
          {members.map((m, i) => {
            const num = memberNumber(m.identifier);
            return (
              <li key={`${m.identifier}-${i}`}>
                <div>{m.name || num || "—"}</div>
                {num && m.name && <div className="caption">{num}</div>}
              </li>
            );
          })}
        </ul>
      )}
      <CloseRow onClose={onClose} />
    </Modal>
  );
}

function UploadHistoryDialog({ chat, source, onClose }: { chat: ChatSummary; source: "imessage" | "whatsapp"; onClose: () => void }) {
  const [state, setState] = useState<{ loading: boolean; error: string | null; data: ChatSyncSummary | null }>({ loading: true, error: null, data: null });
  useEffect(() => {
    let gone = false;
    commands
      .getChatSyncSummary(source, chat.chatId)
      .then((data) => !gone && setState({ loading: false, error: null, data }))
      .catch((e) => !gone && setState({ loading: false, error: errorText(e, "Unknown error"), data: null }));
    return () => {
      gone = true;
    };
  }, [chat.chatId, source]);
  const name = chat.displayName || chat.identifier || chat.chatId;
  const ranges = (state.data?.ranges ?? [])
    .map((r) => ({ r, span: spanOf(r) }))
    .sort((a, b) => (b.span?.last ?? -Infinity) - (a.span?.last ?? -Infinity));
  const totals = state.data?.totals?.[source] ?? { messages: 0, media: 0 };
  return (
    <Modal label={`Upload history · ${name}`} onClose={onClose}>
      <h2 className="heading">{`Upload history · ${name}`}</h2>
      {state.loading ? (
        <Loader label="Loading sync history…" />
      ) : state.error !== null ? (
        <p className="field-error">{`Couldn’t load this chat’s sync history: ${state.error}`}</p>
      ) : ranges.length === 0 ? (
        <p className="muted">No syncs recorded for this chat yet.</p>
      ) : (
        <>
          <p className="muted">{`${ranges.length} ${plural(ranges.length, "upload", "uploads")} · ${localNumber(totals.messages ?? 0)} ${plural(totals.messages ?? 0, "message", "messages")} · ${localNumber(totals.media ?? 0)} media braided in this chat`}</p>
          <ul className="plain-list history-ranges">
            {ranges.map(({ r, span }, i) => (
              <li key={i} className="row between">
                <span>{span ? rangeSpanText(span) : "Nothing synced yet"}</span>
                <span className="caption">{`${localNumber(r.messageCount ?? 0)} ${plural(r.messageCount ?? 0, "message", "messages")} · ${localNumber(r.mediaCount ?? 0)} media`}</span>
                <span className={`badge badge-${r.status === "complete" ? "full" : "partial"}`}>{r.status === "complete" ? BADGE_LABELS.full : BADGE_LABELS.partial}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      <CloseRow onClose={onClose} />
    </Modal>
  );
}

function rangeSpanText(s: DaySpan): string {
  if (s.first === null) return `Up to ${monthDayYear(s.last)}`;
  return spanText(s);
}

export interface ChatTableProps {
  source: "imessage" | "whatsapp";
  chats: ChatSummary[];
  info: Map<string, ChatInfo>;
  picked: Set<string>;
  loading: boolean;
  error: string | null;
  countsKnown: boolean;
  isMac: boolean;
  windowOpen: boolean;
  rangeSet: boolean;
  rangeLine: string;
  rangeUpper: string;
  onToggle: (id: string) => void;
  onSetMany: (ids: string[], on: boolean) => void;
  /** The backup folder is gone: an empty list says so rather than that the backup holds no chats. */
  backupGone?: boolean;
  /** The source's store is too old to read: what the person reads in place of its chats. */
  tooOld?: string | null;
}

function useWide(): boolean {
  const get = () => (typeof window !== "undefined" ? window.innerWidth >= 1080 : true);
  const [wide, setWide] = useState(get);
  useEffect(() => {
    const on = () => setWide(get());
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return wide;
}

export function ChatTable(p: ChatTableProps) {
  const label = p.source === "imessage" ? "iMessage" : "WhatsApp";
  const [raw, setRaw] = useState("");
  const [order, setOrder] = useState<ChatOrder | null>(null);
  const [shuffleSeed, setShuffleSeed] = useState(0);
  const [shown, setShown] = useState(PAGE);
  const [members, setMembers] = useState<ChatSummary | null>(null);
  const [history, setHistory] = useState<ChatSummary | null>(null);
  const [legend, setLegend] = useState(false);
  const scrolledEarly = useRef(false);
  const wide = useWide();
  const term = useMemo(() => searchTerm(raw), [raw]);

  useEffect(() => {
    if (p.countsKnown) return;
    const on = () => {
      scrolledEarly.current = true;
    };
    window.addEventListener("scroll", on, true);
    return () => window.removeEventListener("scroll", on, true);
  }, [p.countsKnown]);

  // Until the user picks an order: most recent while only the quick list is there (or when
  // they scrolled before the full list arrived), most messages once the counts are known.
  const effectiveOrder: ChatOrder = order ?? (!p.countsKnown || scrolledEarly.current ? "recent" : "count-desc");
  const runCounts = useMemo(() => new Map(Array.from(p.info, ([id, i]) => [id, i.runs])), [p.info]);
  const sorted = useMemo(
    () => sortChats(p.chats, effectiveOrder, runCounts),
    // A fresh shuffle each time "Random" is picked.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [p.chats, effectiveOrder, runCounts, shuffleSeed],
  );
  const filtered = useMemo(() => {
    if (term.text === "") return sorted.map((c) => ({ chat: c, via: [] as string[] }));
    const out: Array<{ chat: ChatSummary; via: string[] }> = [];
    for (const c of sorted) {
      const m = matchChat(c, term);
      if (m.matched) out.push({ chat: c, via: m.viaMembers });
    }
    return out;
  }, [sorted, term]);

  useEffect(() => setShown(PAGE), [effectiveOrder, raw, p.chats, shuffleSeed]);

  const sentinel = useRef<HTMLTableRowElement>(null);
  useEffect(() => {
    const el = sentinel.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const io = new IntersectionObserver((entries) => {
      const visible = entries.some((e) => e.isIntersecting);
      clearTimeout(timer);
      if (visible) timer = setTimeout(() => setShown((s) => s + PAGE), 350);
    });
    io.observe(el);
    return () => {
      clearTimeout(timer);
      io.disconnect();
    };
  }, [filtered.length, shown]);

  const visibleIds = filtered.map((f) => f.chat.chatId);
  const pickedListed = p.chats.filter((c) => p.picked.has(c.chatId));
  const allFilteredPicked = visibleIds.length > 0 && visibleIds.every((id) => p.picked.has(id));
  const someFilteredPicked = visibleIds.some((id) => p.picked.has(id));
  const msgs = pickedListed.reduce((a, c) => a + (c.messageCount ?? 0), 0);
  const media = pickedListed.reduce((a, c) => a + (c.mediaCount ?? 0), 0);
  const loaderLines = useMemo(
    () => (p.rangeSet ? [`FILTERING ${p.rangeUpper}…`, "SCANNING IMESSAGE…", "SCANNING WHATSAPP…"] : LOADER),
    [p.rangeSet, p.rangeUpper],
  );
  const loaderLine = useCycling(loaderLines, p.loading && p.chats.length === 0);

  const headerBox = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (headerBox.current) headerBox.current.indeterminate = someFilteredPicked && !allFilteredPicked;
  }, [someFilteredPicked, allFilteredPicked]);

  return (
    <div className="chat-tab" data-testid={`chat-table-${p.source}`}>
      <div className="row between wrap gap">
        <div>
          <div className="caption" data-testid={`chat-selected-${p.source}`}>
            {`${pickedListed.length} of ${p.chats.length} selected · ${
              p.countsKnown ? `${p.source === "whatsapp" ? "up to " : ""}${localNumber(msgs)} ${plural(msgs, "msg", "msgs")} · ${localNumber(media)} media` : "counting…"
            }`}
          </div>
          {p.rangeSet && <div className="caption">{`Showing conversations active ${p.rangeLine}. Pick the ones you want.`}</div>}
        </div>
        <div className="row gap">
          <label className="sort">
            <span className="sr-only">Sort chats</span>
            <select
              aria-label="Sort chats"
              title="Change the order chats are listed in"
              value={effectiveOrder}
              onChange={(e) => {
                setOrder(e.target.value as ChatOrder);
                if (e.target.value === "random") setShuffleSeed((x) => x + 1);
              }}
            >
              {ORDER_LABELS.map(([k, l]) => (
                <option key={k} value={k}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <div className="search">
            <input
              type="search"
              maxLength={50}
              value={raw}
              placeholder={`Search ${label} chats by name or number…`}
              aria-label={`Search ${label} chats by name or number…`}
              onChange={(e) => setRaw(e.target.value)}
            />
            {raw !== "" && (
              <button type="button" className="icon-btn" aria-label="Clear search" onClick={() => setRaw("")}>
                ×
              </button>
            )}
          </div>
        </div>
      </div>

      {p.error !== null ? (
        <p className="field-error">{p.error}</p>
      ) : p.tooOld && p.chats.length === 0 ? (
        <p className="muted empty" role="note" data-testid="too-old">
          {p.tooOld}
        </p>
      ) : p.loading && p.chats.length === 0 ? (
        <div className="centred-card">
          <Loader label={loaderLine} />
          {p.rangeSet && <p className="caption">Scanning iMessage and WhatsApp for messages in this range. Large backups can take a moment.</p>}
        </div>
      ) : filtered.length === 0 ? (
        <p className="muted empty">
          {p.backupGone
            ? "This backup isn’t on this computer anymore, so its chats can’t be listed."
            : term.text !== ""
              ? `No conversations match "${raw.trim()}".`
              : p.rangeSet
                ? "No chats had activity in this date range."
                : "No chats found in this backup."}
        </p>
      ) : (
        <table className={wide ? "chats chats-wide" : "chats"}>
          <thead>
            <tr>
              <th>
                <input
                  ref={headerBox}
                  type="checkbox"
                  aria-label={allFilteredPicked ? "Deselect all chats" : "Select all chats"}
                  checked={allFilteredPicked}
                  onChange={() => p.onSetMany(visibleIds, !allFilteredPicked)}
                />
              </th>
              <th>Chat</th>
              <th>First Message</th>
              <th>Last Message</th>
              <th>Messages</th>
              <th>Media</th>
              <th>
                Status{" "}
                <span className="popover-anchor">
                  <button type="button" className="icon-btn small" aria-label="What the status means" aria-expanded={legend} onClick={() => setLegend((o) => !o)}>
                    i
                  </button>
                  {legend && (
                    <span className="popover" role="note">
                      {(["full", "partial", "none"] as Badge[]).map((b) => (
                        <span key={b} className="legend-line">
                          <strong>{BADGE_LABELS[b]}</strong> {BADGE_LEGEND[b]}
                        </span>
                      ))}
                    </span>
                  )}
                </span>
              </th>
              {wide && <th>Upload History</th>}
            </tr>
          </thead>
          <tbody>
            {filtered.slice(0, shown).map(({ chat, via }) => (
              <ChatRow
                key={chat.chatId}
                chat={chat}
                info={p.info.get(chat.chatId) ?? EMPTY_INFO}
                picked={p.picked.has(chat.chatId)}
                whatsapp={p.source === "whatsapp"}
                isMac={p.isMac}
                windowOpen={p.windowOpen}
                countsKnown={p.countsKnown}
                term={term.text}
                via={via}
                wide={wide}
                onToggle={p.onToggle}
                onMembers={setMembers}
                onHistory={setHistory}
              />
            ))}
            {shown < filtered.length && (
              <tr ref={sentinel} className="more-row">
                <td colSpan={wide ? 8 : 7} className="caption">{`LOADING MORE CHATS · ${Math.min(shown, filtered.length)} OF ${filtered.length}`}</td>
              </tr>
            )}
          </tbody>
        </table>
      )}
      {members && <MembersDialog chat={members} onClose={() => setMembers(null)} />}
      {history && <UploadHistoryDialog chat={history} source={p.source} onClose={() => setHistory(null)} />}
    </div>
  );
}

const EMPTY_INFO: ChatInfo = { ranges: [], server: undefined, isNew: false, badge: "none", runs: 0 };
