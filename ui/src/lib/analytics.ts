// Product analytics behind an adapter. It starts only when the build provides both a
// project key and a host, and even then it never blocks or fails a screen: every
// failure is logged as a warning and swallowed.
//
// What it never sends: no session recording, no automatic capture of clicks or page
// views, nothing the user types or reads (chats, names, numbers, addresses), and no
// device identifiers or phone names; the properties below are stripped before sending.
import { uiLog } from "./uiLog";

export type Props = Record<string, unknown>;

export interface AnalyticsClient {
  capture(event: string, props: Props): Promise<void> | void;
  identify(distinctId: string): Promise<void> | void;
  reset(): void;
}

const STRIPPED_PROPS = new Set(["udid", "deviceName", "email", "name"]);
const KEY_PATTERN = /^[A-Za-z0-9_]{4}[A-Za-z0-9]{44}$/;
const DISTINCT_KEY = "qm_analytics_distinct_id";

let client: AnalyticsClient | null = null;

function warn(what: string, e: unknown): void {
  uiLog.warn(`analytics ${what} failed`, { target: "frontend::analytics", component: "analytics", error: e });
}

/** A small client that posts events to the configured host; its state lives in local storage. */
export function httpClient(key: string, host: string): AnalyticsClient {
  const base = host.replace(/\/+$/, "");
  let distinct: string | null = null;
  try {
    distinct = localStorage.getItem(DISTINCT_KEY);
    if (!distinct) {
      distinct = crypto.randomUUID();
      localStorage.setItem(DISTINCT_KEY, distinct);
    }
  } catch {
    distinct = distinct ?? crypto.randomUUID();
  }
  const send = async (body: unknown) => {
    await fetch(`${base}/capture/`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      keepalive: true,
      credentials: "omit",
    });
  };
  return {
    capture: (event, props) => send({ api_key: key, event, distinct_id: distinct, properties: props }),
    identify: (id) => {
      const previous = distinct;
      distinct = id;
      return send({ api_key: key, event: "$identify", distinct_id: id, properties: { $anon_distinct_id: previous } });
    },
    reset: () => {
      distinct = crypto.randomUUID();
      try {
        localStorage.setItem(DISTINCT_KEY, distinct);
      } catch {
        // ignored
      }
    },
  };
}

/** Starts analytics once, before the first render, when the build carries a valid key and host. */
export function initAnalytics(key: string | undefined, host: string | undefined, make = httpClient): void {
  if (client) return;
  if (!key || !host) return;
  if (!KEY_PATTERN.test(key)) {
    warn("start", new Error("analytics key has the wrong shape"));
    return;
  }
  try {
    client = make(key, host);
  } catch (e) {
    warn("start", e);
  }
}

function clean(props: Props): Props {
  const out: Props = {};
  for (const [k, v] of Object.entries(props)) if (!STRIPPED_PROPS.has(k)) out[k] = v;
  return out;
}

export function trackEvent(event: string, props: Props = {}): void {
  if (!client) {
    console.warn(`analytics not started; dropped event ${event}`);
    return;
  }
  try {
    Promise.resolve(client.capture(event, clean(props))).catch((e) => warn("capture", e));
  } catch (e) {
    warn("capture", e);
  }
}

/** The profile fields are not sent: the id is enough to join events of one account. */
export function identifyUser(id: string, _profile: { email: string; name: string }): void {
  if (!client || !id) return;
  try {
    Promise.resolve(client.identify(id)).catch((e) => warn("identify", e));
  } catch (e) {
    warn("identify", e);
  }
}

export function resetAnalytics(): void {
  if (!client) return;
  try {
    client.reset();
  } catch (e) {
    warn("reset", e);
  }
}

export function __resetAnalyticsForTests(): void {
  client = null;
}
