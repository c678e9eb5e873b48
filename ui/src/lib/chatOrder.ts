// The orders of the chat tables, and how often each chat was synced.
import { parseInstant } from "./dates";

export type ChatOrder = "recent" | "sync-frequency" | "count-desc" | "count-asc" | "name" | "number-first" | "random";

export const ORDER_LABELS: Array<[ChatOrder, string]> = [
  ["recent", "Most recent first"],
  ["sync-frequency", "Most often synced"],
  ["count-desc", "Most messages first"],
  ["count-asc", "Fewest messages first"],
  ["name", "Name A–Z"],
  ["number-first", "Numbers first, then names"],
  ["random", "Random"],
];

export interface OrderableChat {
  chatId: string;
  displayName?: string;
  lastActivity?: string | null;
  messageCount?: number;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const hasLetter = (s: string) => /\p{L}/u.test(s);
const time = (c: OrderableChat) => parseInstant(c.lastActivity)?.getTime() ?? null;
const nameOf = (c: OrderableChat) => c.displayName ?? c.chatId;

export function sortChats<T extends OrderableChat>(chats: T[], order: ChatOrder, runCounts: Map<string, number>, random: () => number = Math.random): T[] {
  const list = [...chats];
  switch (order) {
    case "recent": {
      // Each chat's time read once, not at every comparison: thousands of chats take
      // tens of thousands of comparisons, and reading a date is the costly part.
      const times = new Map(list.map((c) => [c, time(c)]));
      return list.sort((a, b) => {
        const ta = times.get(a) ?? null;
        const tb = times.get(b) ?? null;
        if (ta === null || tb === null) return ta === tb ? 0 : ta === null ? 1 : -1;
        return tb - ta;
      });
    }
    case "sync-frequency":
      return list.sort((a, b) => (runCounts.get(b.chatId) ?? 0) - (runCounts.get(a.chatId) ?? 0));
    case "count-desc":
      return list.sort((a, b) => (b.messageCount ?? 0) - (a.messageCount ?? 0));
    case "count-asc":
      return list.sort((a, b) => (a.messageCount ?? 0) - (b.messageCount ?? 0));
    case "name":
    case "number-first": {
      // Names with a letter come first for "name", last for "number-first".
      const lettersFirst = order === "name";
      return list.sort((a, b) => {
        const la = hasLetter(nameOf(a));
        const lb = hasLetter(nameOf(b));
        if (la !== lb) return la === lettersFirst ? -1 : 1;
        return collator.compare(nameOf(a), nameOf(b));
      });
    }
    case "random":
      for (let i = list.length - 1; i > 0; i--) {
        const j = Math.floor(random() * (i + 1));
        [list[i], list[j]] = [list[j], list[i]];
      }
      return list;
  }
}

export interface RunRecordLike {
  sources?: Array<{ source?: string; success?: boolean; chatIds?: string[] | null }> | null;
}

/**
 * How many runs synced each chat of a source. A successful source result counts for the
 * chats in its "chatIds"; a list that is null, missing or empty stands for every chat
 * listed (the run covered all of them).
 */
export function runCounts(runs: RunRecordLike[], source: "imessage" | "whatsapp", listedIds: string[]): Map<string, number> {
  const counts = new Map<string, number>();
  const bump = (id: string) => counts.set(id, (counts.get(id) ?? 0) + 1);
  for (const run of runs) {
    for (const s of run.sources ?? []) {
      if (s?.source !== source || s.success !== true) continue;
      const ids = Array.isArray(s.chatIds) && s.chatIds.length > 0 ? s.chatIds : listedIds;
      for (const id of new Set(ids)) bump(id);
    }
  }
  return counts;
}
