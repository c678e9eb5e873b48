import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { getJson, KEYS, remove, setJson } from "../lib/storage";
import { identifyUser, resetAnalytics } from "../lib/analytics";

export interface User {
  id: string;
  name: string;
  email: string;
}

interface UserContextValue {
  user: User | null;
  setUser: (u: User | null) => void;
}

const Ctx = createContext<UserContextValue | null>(null);

/** The cached user, when the cache holds an object whose three fields are strings. */
export function readCachedUser(): User | null {
  const v = getJson<Record<string, unknown>>("local", KEYS.userCache);
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  if (typeof v.id !== "string" || typeof v.name !== "string" || typeof v.email !== "string") return null;
  return { id: v.id, name: v.name, email: v.email };
}

/** Stores or clears the user, with the storage and analytics side effects of each. */
export function persistUser(u: User | null): void {
  if (u) {
    setJson("local", KEYS.userCache, { id: u.id, name: u.name, email: u.email });
    identifyUser(u.id, { email: u.email, name: u.name });
  } else {
    remove("local", KEYS.userCache);
    remove("local", KEYS.selection);
    remove("session", KEYS.selection);
    remove("local", KEYS.hasSyncData);
    resetAnalytics();
  }
}

export function UserProvider({ children }: { children: ReactNode }) {
  const [user, setUserState] = useState<User | null>(() => readCachedUser());
  const setUser = useCallback((u: User | null) => {
    persistUser(u);
    setUserState(u);
  }, []);
  const value = useMemo(() => ({ user, setUser }), [user, setUser]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useUser(): UserContextValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useUser outside UserProvider");
  return v;
}
