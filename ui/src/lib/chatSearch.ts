// Finding a chat by name or number, and the pieces a match is shown with.

export interface SearchableChat {
  displayName?: string;
  identifier?: string;
  members?: Array<{ name?: string | null; identifier?: string }>;
}

export interface SearchTerm {
  text: string;
  digits: string | null;
  trimmedDigits: string | null;
}

/** The trimmed, lower-case term and, when it has 3 digits or more, its digits. */
export function searchTerm(raw: string): SearchTerm {
  const text = raw.trim().toLowerCase();
  const d = text.replace(/\D/g, "");
  const digits = d.length >= 3 ? d : null;
  const t = d.replace(/^0+/, "");
  // "0044 …" dialled with its international prefix also finds "+44 …".
  const trimmedDigits = digits !== null && t !== d && t.length >= 3 ? t : null;
  return { text, digits, trimmedDigits };
}

function fieldMatches(field: string | null | undefined, t: SearchTerm): boolean {
  if (!field) return false;
  if (field.toLowerCase().includes(t.text)) return true;
  if (t.digits === null) return false;
  const fd = field.replace(/\D/g, "");
  return fd.includes(t.digits) || (t.trimmedDigits !== null && fd.includes(t.trimmedDigits));
}

export interface ChatMatch {
  matched: boolean;
  /** Names of the members that matched when the chat itself did not. */
  viaMembers: string[];
}

export function matchChat(chat: SearchableChat, t: SearchTerm): ChatMatch {
  if (t.text === "") return { matched: true, viaMembers: [] };
  if (fieldMatches(chat.displayName, t) || fieldMatches(chat.identifier, t)) return { matched: true, viaMembers: [] };
  const via = (chat.members ?? []).filter((m) => fieldMatches(m.name, t) || fieldMatches(m.identifier, t));
  return { matched: via.length > 0, viaMembers: via.map((m) => m.name || memberNumber(m.identifier) || m.identifier || "") };
}

/** Splits a text around case-insensitive occurrences of the term, for highlighting as text. */
export function highlightParts(text: string, term: string): Array<{ text: string; hit: boolean }> {
  const t = term.trim().toLowerCase();
  if (t === "") return [{ text, hit: false }];
  const lower = text.toLowerCase();
  const out: Array<{ text: string; hit: boolean }> = [];
  let i = 0;
  for (let at = lower.indexOf(t); at !== -1; at = lower.indexOf(t, i)) {
    if (at > i) out.push({ text: text.slice(i, at), hit: false });
    out.push({ text: text.slice(at, at + t.length), hit: true });
    i = at + t.length;
  }
  if (i < text.length) out.push({ text: text.slice(i), hit: false });
  return out;
}

/**
 * A member's number as shown: WhatsApp identifiers lose their domain suffix; linked-device
 * identifiers ("…@lid") name no number at all.
 */
export function memberNumber(identifier: string | null | undefined): string | null {
  if (!identifier) return null;
  const at = identifier.indexOf("@");
  if (at === -1) return identifier;
  const domain = identifier.slice(at + 1).toLowerCase();
  if (domain === "lid") return null;
  if (domain === "s.whatsapp.net" || domain === "c.us" || domain === "g.us" || domain === "whatsapp.net") return identifier.slice(0, at);
  return identifier;
}
