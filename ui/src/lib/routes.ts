// Route constants, the home route and the start route.
import { getJson, getRaw, KEYS } from "./storage";

export const ROUTES = {
  signIn: "/sign-in",
  dashboard: "/dashboard",
  discovery: "/discovery",
  device: "/device",
  connecting: "/connecting",
  selective: "/selective-chats",
  sync: "/sync",
  stats: "/stats",
  help: "/help",
  history: "/sync-history",
  source: "/source",
} as const;

/** "/discovery" only when the account is known to have no runs; the history page otherwise. */
export function homeRoute(): string {
  return getRaw("local", KEYS.hasSyncData) === "0" ? ROUTES.discovery : ROUTES.history;
}

const RESTORABLE = new Set<string>([ROUTES.discovery, ROUTES.device, ROUTES.stats, ROUTES.help, ROUTES.history]);

/** The last route worth going back to after a reload, or null. */
export function restorableLastRoute(): string | null {
  const last = getRaw("session", KEYS.lastRoute);
  if (last === null) return null;
  if (RESTORABLE.has(last)) return last;
  if (last === ROUTES.selective) {
    const rec = getJson<{ backupPath?: unknown }>("session", KEYS.backupComplete);
    if (rec && typeof rec === "object" && typeof rec.backupPath === "string" && rec.backupPath !== "") return last;
  }
  return null;
}

/** The route the in-memory router starts at, chosen without asking the native side. */
export function initialRoute(): string {
  const cached = getRaw("local", KEYS.userCache);
  if (cached === null || cached === "") return ROUTES.signIn;
  return restorableLastRoute() ?? homeRoute();
}
