// The account profile the source selection decides the mode and the photo figures on.
import { useCallback, useEffect, useRef, useState } from "react";
import { useRetryWhile } from "../../hooks/useRetryWhile";
import { commands, type UserProfile } from "../../lib/commands";
import { uiLog } from "../../lib/uiLog";

export type ProfileStatus = "loading" | "loaded" | "failed";
const T = { target: "frontend::sync", component: "SourcePicker" };
const FOCUS_GAP_MS = 10_000;

export interface ProfileValue {
  status: ProfileStatus;
  profile: UserProfile | null;
  refreshing: boolean;
  fetch: () => Promise<UserProfile | null>;
  /** Fetches again just before a start; the answer, or null when it failed. */
  refresh: () => Promise<UserProfile | null>;
}

export function useProfile(): ProfileValue {
  const [status, setStatus] = useState<ProfileStatus>("loading");
  const [profile, setProfile] = useState<UserProfile | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const inFlight = useRef<Promise<UserProfile | null> | null>(null);
  const seq = useRef(0);
  const lastFetch = useRef(0);
  const gone = useRef(false);

  const fetch = useCallback((): Promise<UserProfile | null> => {
    // One fetch at a time: a second caller shares the one in flight.
    if (inFlight.current) return inFlight.current;
    const mine = ++seq.current;
    lastFetch.current = Date.now();
    const p = commands
      .getUserProfile()
      .then((v) => {
        if (gone.current || mine !== seq.current) return v ?? null;
        if (v && typeof v === "object") {
          setProfile(v);
          setStatus("loaded");
          return v;
        }
        setStatus("failed");
        return null;
      })
      .catch((e) => {
        uiLog.warn("SourcePicker profile fetch failed", { ...T, error: e });
        if (!gone.current && mine === seq.current) setStatus("failed");
        throw e;
      })
      .finally(() => {
        inFlight.current = null;
      });
    inFlight.current = p;
    return p;
  }, []);

  useEffect(() => {
    gone.current = false;
    fetch().catch(() => undefined);
    return () => {
      gone.current = true;
    };
  }, [fetch]);

  useRetryWhile(status === "failed", () => void fetch().catch(() => undefined), 15_000);

  useEffect(() => {
    if (status === "failed") return;
    const onFocus = () => {
      if (Date.now() - lastFetch.current >= FOCUS_GAP_MS) fetch().catch(() => undefined);
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [status, fetch]);

  const refresh = useCallback(async () => {
    setRefreshing(true);
    try {
      return await fetch();
    } catch (e) {
      uiLog.warn("SourcePicker pre-sync profile refresh failed", { ...T, error: e });
      return null;
    } finally {
      if (!gone.current) setRefreshing(false);
    }
  }, [fetch]);

  return { status, profile, refreshing, fetch, refresh };
}
