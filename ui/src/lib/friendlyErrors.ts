// The texts users see for the failure texts a sync run reports.

/** The friendly text of a source's failure; the noun is "messages", or "photos" for photos. */
export function friendlySyncError(error: string | null | undefined, noun: "messages" | "photos" = "messages"): string {
  const t = (error ?? "").toLowerCase();
  const has = (...words: string[]) => words.some((w) => t.includes(w));
  if (has("locked", "database is busy", "busy"))
    return "Your backup was still in use, so we couldn’t read it. Keep your iPhone unlocked and connected, then try again.";
  if (has("parse", "corrupt", "could not read", "couldn’t read", "couldn't read", "no such table", "malformed"))
    return `We couldn’t read your ${noun} from this backup. The backup may not have finished — reconnect your iPhone, let it back up again, then retry.`;
  if (has("timed out", "timeout", "connection", "network", "dns", "offline"))
    return "We couldn’t reach the server. Check your internet connection and try again.";
  if (has("rejected", "unexpected response", "http", "500", "502", "503", "server"))
    return "The server couldn’t accept the upload right now. This is usually temporary — please try again in a moment.";
  return "This didn’t finish because of an unexpected problem. Anything already synced is safe — please try again.";
}
