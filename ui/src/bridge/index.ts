// The one module that knows how the page reaches the native side. Everything else
// calls `invoke`, `listen` and the `shell` operations and never sees URLs or tokens.
//
// The program opens the page at http://127.0.0.1:<port>/#token=<token>. The token is
// taken from the fragment once, kept in session storage (so a reload still works) and
// removed from the address, and every request presents it in the header below. The
// event stream cannot send headers: the bridge answers the first request that carries
// the header with an HttpOnly cookie, which EventSource then sends on its own.

export const TOKEN_HEADER = "X-Quillmark-Token";
const TOKEN_KEY = "quillmark:bridgeToken:v1";
const EVENTS_PATH = "/ipc/events";

let token: string | null = null;

function readStoredToken(): string | null {
  try {
    return window.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

/** Reads the launch token from the URL fragment (or session storage after a reload). */
export function captureToken(): string | null {
  let fromHash: string | null = null;
  try {
    const hash = window.location.hash.replace(/^#/, "");
    const params = new URLSearchParams(hash);
    const t = params.get("token");
    if (t) fromHash = t;
  } catch {
    fromHash = null;
  }
  if (fromHash) {
    token = fromHash;
    try {
      window.sessionStorage.setItem(TOKEN_KEY, fromHash);
    } catch {
      // Without session storage a reload leaves the shell; the session still works now.
    }
    try {
      // Keep the token out of the visible address and out of anything that copies it.
      window.history.replaceState(null, "", window.location.pathname + window.location.search);
    } catch {
      // Some embedders forbid history changes; the token still works.
    }
  } else {
    token = readStoredToken();
  }
  return token;
}

/** True when the page runs inside the program's window (it was handed a token). */
export function inShell(): boolean {
  return token !== null && token !== "";
}

/** Text of the rejection every call gets in a plain browser. */
export const OUTSIDE_SHELL_MESSAGE =
  "Quillmark isn't running in its desktop window. Please open the Quillmark app to continue.";

export class OutsideShellError extends Error {
  constructor() {
    super(OUTSIDE_SHELL_MESSAGE);
    this.name = "OutsideShellError";
  }
}

async function post<T>(path: string, body: unknown, signal?: AbortSignal): Promise<T> {
  if (!inShell()) throw new OutsideShellError();
  let res: Response;
  try {
    res = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token as string },
      body: JSON.stringify(body ?? {}),
      credentials: "same-origin",
      signal,
    });
  } catch (e) {
    if (signal?.aborted) throw e;
    throw new Error(`Couldn't reach the Quillmark app (${(e as Error)?.message ?? "network error"}).`);
  }
  const text = await res.text();
  let parsed: unknown = undefined;
  let parseFailed = false;
  if (text.length > 0) {
    try {
      parsed = JSON.parse(text);
    } catch {
      parseFailed = true;
    }
  }
  if (res.status === 200) {
    if (parseFailed) throw new Error(`The Quillmark app sent an unreadable answer for ${path}.`);
    return (text.length === 0 ? null : parsed) as T;
  }
  // Every non-200 answer is an error. A JSON object is passed on as it is: it is the
  // serialised AppError, or the shell's own error object of the same shape.
  if (!parseFailed && parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
    throw parsed;
  }
  throw new Error(`The Quillmark app answered ${res.status} for ${path}.`);
}

/** Runs a named native command with its camelCase argument object. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return post<T>(`/ipc/${encodeURIComponent(command)}`, args);
}

// ---- events ----------------------------------------------------------------

export type Unlisten = () => void;
type Handler = (payload: unknown) => void;

let source: EventSource | null = null;
let sourceReady: Promise<EventSource> | null = null;
const handlers = new Map<string, Set<Handler>>();
const attached = new Set<string>();

async function presentTokenOnce(): Promise<void> {
  // Any authenticated request sets the cookie; a GET of the stream itself has no side
  // effects, and it is dropped as soon as its headers are in.
  const ctrl = new AbortController();
  try {
    const res = await fetch(EVENTS_PATH, {
      headers: { [TOKEN_HEADER]: token as string, Accept: "text/event-stream" },
      credentials: "same-origin",
      signal: ctrl.signal,
    });
    if (res.status !== 200) throw new Error(`The Quillmark app refused the event stream (${res.status}).`);
  } finally {
    ctrl.abort();
  }
}

function dispatch(name: string, ev: MessageEvent): void {
  let payload: unknown = null;
  try {
    payload = ev.data === undefined || ev.data === "" ? null : JSON.parse(ev.data);
  } catch {
    // A payload that is not JSON is passed on as its text rather than dropped.
    payload = ev.data;
  }
  const set = handlers.get(name);
  if (!set) return;
  for (const h of Array.from(set)) {
    try {
      h(payload);
    } catch (e) {
      console.error(`event handler for ${name} failed`, e);
    }
  }
}

function ensureSource(): Promise<EventSource> {
  if (source) return Promise.resolve(source);
  if (!sourceReady) {
    sourceReady = presentTokenOnce()
      .then(() => {
        source = new EventSource(EVENTS_PATH, { withCredentials: true });
        for (const name of handlers.keys()) attach(name);
        return source;
      })
      .catch((e) => {
        sourceReady = null;
        throw e;
      });
  }
  return sourceReady;
}

function attach(name: string): void {
  if (!source || attached.has(name)) return;
  attached.add(name);
  source.addEventListener(name, (ev) => dispatch(name, ev as MessageEvent));
}

/**
 * Subscribes to a named event. Resolves with the function that ends the subscription;
 * rejects outside the shell or when the stream cannot be opened.
 */
export async function listen<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  if (!inShell()) throw new OutsideShellError();
  const h = handler as Handler;
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(h);
  try {
    await ensureSource();
  } catch (e) {
    set.delete(h);
    throw e;
  }
  attach(name);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    handlers.get(name)?.delete(h);
  };
}

// ---- local files -----------------------------------------------------------

/**
 * The address at which the page may load an image of the backup (a thumbnail or a
 * photo) by its path, once a gallery command has widened the program's scope to the
 * backup folder. The request carries the cookie the first authenticated call set.
 */
export function localFileUrl(path: string): string {
  return `/local?path=${encodeURIComponent(path)}`;
}

// ---- shell operations ------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface UpdateCheck {
  available: boolean;
  version?: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

export type UpdaterProgress =
  | { event: "Started"; contentLength?: number | null }
  | { event: "Progress"; chunkLength?: number }
  | { event: "Finished" };

export const UPDATER_PROGRESS_EVENT = "updater://progress";

const shellOp = <T = null>(group: string, op: string, body: Record<string, unknown> = {}, signal?: AbortSignal) =>
  post<T>(`/shell/${group}/${op}`, body, signal);

export const shell = {
  window: {
    close: () => shellOp("window", "close"),
    minimize: () => shellOp("window", "minimize"),
    toggleMaximize: () => shellOp("window", "toggle_maximize"),
    startDragging: () => shellOp("window", "start_dragging"),
    show: () => shellOp("window", "show"),
    setFocus: () => shellOp("window", "set_focus"),
  },
  dialog: {
    /** One folder; null when the user cancelled. */
    openFolder: async (opts: { title?: string; defaultPath?: string } = {}) =>
      (await shellOp<{ path: string | null }>("dialog", "open_folder", { ...opts }))?.path ?? null,
    /** A file to write; null when the user cancelled. */
    save: async (opts: { defaultPath: string; filters: DialogFilter[] }) =>
      (await shellOp<{ path: string | null }>("dialog", "save", { ...opts }))?.path ?? null,
  },
  opener: {
    reveal: (path: string) => shellOp("opener", "reveal", { path }),
  },
  process: {
    relaunch: () => shellOp("process", "relaunch"),
  },
  updater: {
    check: () => shellOp<UpdateCheck>("updater", "check"),
    /** Downloads and verifies the update found by the last check; progress arrives as events. */
    download: (signal?: AbortSignal) => shellOp("updater", "download", {}, signal),
    /** Stops the download in flight on the native side (the page gave up on it). */
    cancel: () => shellOp("updater", "cancel"),
    /** Hands the downloaded update to the installer. */
    install: () => shellOp("updater", "install"),
  },
  app: {
    version: async () => (await shellOp<{ version: string }>("app", "version"))?.version ?? null,
  },
};

/** Test hook: forget the token, the stream and every subscription. */
export function __resetBridgeForTests(): void {
  token = null;
  source?.close();
  source = null;
  sourceReady = null;
  handlers.clear();
  attached.clear();
}
