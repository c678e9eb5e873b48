import type { CommandResult } from "../lib/commands";
// Restores the signed-in user from the native session at start, and decides when the
// hidden window is shown: 800 ms after start at the latest, or once the first real
// screen has been painted.
import type { User } from "../context/UserContext";
import { ROUTES } from "../lib/routes";
import { uiLog } from "../lib/uiLog";

export interface SessionRecord {
  user_id?: string | null;
  user_name?: string | null;
  [k: string]: unknown;
}

export interface Profile {
  id?: unknown;
  first_name?: unknown;
  last_name?: unknown;
  email?: unknown;
}

export interface RestoreDeps {
  call: <K extends "get_current_session" | "get_user_profile">(name: K) => Promise<CommandResult<K>>;
  cached: User | null;
  setUser: (u: User | null) => void;
  currentPath: () => string;
  goHome: () => void;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const firstNonEmpty = (...vals: unknown[]): string => {
  for (const v of vals) if (typeof v === "string" && v !== "") return v;
  return "";
};

/** Joins first and last name with one space, skipping empty parts. */
export function profileName(p: Profile | null): string {
  if (!p) return "";
  return [str(p.first_name).trim(), str(p.last_name).trim()].filter(Boolean).join(" ");
}

export function mergeUser(profile: Profile | null, session: SessionRecord, cached: User | null): User {
  return {
    id: firstNonEmpty(profile?.id, session.user_id, cached?.id),
    name: firstNonEmpty(profileName(profile), session.user_name, cached?.name),
    email: firstNonEmpty(profile?.email, cached?.email),
  };
}

export async function restoreSession(deps: RestoreDeps): Promise<void> {
  try {
    const session = await deps.call("get_current_session");
    if (session === null || session === undefined) {
      deps.setUser(null);
      return;
    }
    let profile: Profile | null = null;
    try {
      profile = await deps.call("get_user_profile");
    } catch (e) {
      uiLog.warn("get_user_profile failed during session restore", {
        target: "frontend::auth",
        component: "useSessionRestore",
        error: e,
      });
    }
    deps.setUser(mergeUser(profile, session, deps.cached));
    const path = deps.currentPath();
    if (path === ROUTES.signIn || path === "/") deps.goHome();
  } catch (e) {
    uiLog.warn("session restore failed", { target: "frontend::auth", component: "useSessionRestore", error: e });
  }
}

/** Shows and focuses the window at most once, however many times it is asked. */
export function createWindowReveal(show: () => Promise<unknown>, focus: () => Promise<unknown>) {
  let shown = false;
  return async () => {
    if (shown) return;
    shown = true;
    try {
      await show();
      await focus();
    } catch (e) {
      uiLog.warn("window.show/setFocus failed", { target: "frontend::ui", component: "useSessionRestore", error: e });
    }
  };
}

export const WINDOW_REVEAL_DEADLINE_MS = 800;
