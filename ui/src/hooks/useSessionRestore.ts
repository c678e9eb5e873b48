import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { inShell, shell } from "../bridge";
import { callCommand } from "../lib/commands";
import { homeRoute } from "../lib/routes";
import { readCachedUser, useUser } from "../context/UserContext";
import { createWindowReveal, restoreSession, WINDOW_REVEAL_DEADLINE_MS } from "./sessionRestore";

let restoredThisStart = false;

/** Once per start of the interface; answers whether the routes may show. */
export function useSessionRestore(): boolean {
  const [done, setDone] = useState(() => restoredThisStart || !inShell());
  const { setUser } = useUser();
  const navigate = useNavigate();
  const location = useLocation();
  const pathRef = useRef(location.pathname);
  pathRef.current = location.pathname;

  useEffect(() => {
    if (restoredThisStart || !inShell()) {
      restoredThisStart = true;
      return;
    }
    restoredThisStart = true;
    const reveal = createWindowReveal(shell.window.show, shell.window.setFocus);
    const timer = setTimeout(() => void reveal(), WINDOW_REVEAL_DEADLINE_MS);
    void restoreSession({
      call: (name) => callCommand(name),
      cached: readCachedUser(),
      setUser,
      currentPath: () => pathRef.current,
      goHome: () => navigate(homeRoute(), { replace: true, state: { homeEntry: true } }),
    }).finally(() => {
      clearTimeout(timer);
      setDone(true);
      requestAnimationFrame(() => requestAnimationFrame(() => void reveal()));
    });
    // Runs once per start; the router and user setter are stable for the window's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return done;
}

export function __resetSessionRestoreForTests(): void {
  restoredThisStart = false;
}
