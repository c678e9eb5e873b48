// Every key the interface keeps in the web view's storage, and wrappers that ignore
// storage failures (a disabled or full store must never stop a screen).

export const KEYS = {
  theme: "qm-theme",
  userCache: "qm_user_cache",
  hasSyncData: "qm_has_sync_data",
  dateRange: "qm_date_range_v1",
  selectiveFirstRunDismissed: "qm_selective_firstrun_dismissed",
  lastRoute: "quillmark:lastRoute:v1",
  backupComplete: "quillmark:backupComplete:v1",
  syncState: "quillmark:syncState:v1",
  selection: "qm_selection_v1",
} as const;

type Area = "local" | "session";

function store(area: Area): Storage | null {
  try {
    return area === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function getRaw(area: Area, key: string): string | null {
  try {
    return store(area)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function setRaw(area: Area, key: string, value: string): void {
  try {
    store(area)?.setItem(key, value);
  } catch {
    // ignored: storage is a convenience, never a requirement
  }
}

export function remove(area: Area, key: string): void {
  try {
    store(area)?.removeItem(key);
  } catch {
    // ignored
  }
}

/** Reads a JSON value; a missing, unreadable or malformed entry is null. */
export function getJson<T = unknown>(area: Area, key: string): T | null {
  const raw = getRaw(area, key);
  if (raw === null) return null;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return null;
  }
}

export function setJson(area: Area, key: string, value: unknown): void {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  setRaw(area, key, text);
}

/** Older versions kept the chat selection in local storage; it belongs to the session. */
export function dropLegacyLocalSelection(): void {
  remove("local", KEYS.selection);
}
