import { useCallback, useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { inShell, shell } from "../bridge";
import { callCommand, commands, type ExistingBackupRef } from "../lib/commands";
import { errorText } from "../lib/errors";
import { ROUTES } from "../lib/routes";
import { initials } from "../lib/text";
import { trackEvent } from "../lib/analytics";
import { uiLog } from "../lib/uiLog";
import { useUser } from "../context/UserContext";
import { useBackup } from "../context/BackupContext";
import { useOrchestrator, useRuns } from "../context/RunContexts";
import { ThemeToggle } from "../context/ThemeContext";
import { currentNav, navLocked, shortcuts, type NavId } from "./sidebarLogic";
import { SettingsDialog, type CopiesState } from "./SettingsDialog";
import { UpdateDialog } from "../update/UpdateDialog";
import { reportUpdateOutcome, useUpdates } from "../update/useUpdates";
import { FALLBACK_VERSION } from "../update/controller";

const LOCKED_TIP = "Available after backup and sync complete";

function useCopies(): CopiesState {
  const [items, setItems] = useState<ExistingBackupRef[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const reload = useCallback(() => {
    const mine = ++seq.current;
    setLoading(true);
    commands
      .listExistingBackups()
      .then((list) => {
        if (mine !== seq.current) return;
        setItems(Array.isArray(list) ? list : []);
        setError(null);
      })
      .catch((e) => {
        if (mine !== seq.current) return;
        uiLog.warn("listExistingBackups failed", { target: "frontend::ui", component: "Sidebar", error: e });
        setError(errorText(e, "Could not load your phone copies."));
      })
      .finally(() => {
        if (mine === seq.current) setLoading(false);
      });
  }, []);
  return { items, loading, error, reload };
}

function useNarrow(): boolean {
  const q = "(max-width: 859px)";
  const get = () => {
    try {
      return window.matchMedia(q).matches;
    } catch {
      return false;
    }
  };
  const [narrow, setNarrow] = useState(get);
  useEffect(() => {
    let mql: MediaQueryList | null = null;
    try {
      mql = window.matchMedia(q);
    } catch {
      return;
    }
    const on = () => setNarrow(mql!.matches);
    mql.addEventListener?.("change", on);
    return () => mql?.removeEventListener?.("change", on);
  }, []);
  return narrow;
}

export function Sidebar() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const { user, setUser } = useUser();
  const backup = useBackup();
  const runs = useRuns();
  const narrow = useNarrow();
  const [version, setVersion] = useState(FALLBACK_VERSION);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const copies = useCopies();
  const { controller, state: upd } = useUpdates(() => setUpdateOpen(false));

  useEffect(() => {
    copies.reload();
    if (!inShell()) return;
    shell.app
      .version()
      .then((v) => typeof v === "string" && v !== "" && setVersion(v))
      .catch((e) => uiLog.warn("app version failed", { target: "frontend::ui", component: "Sidebar", error: e }));
    void reportUpdateOutcome();
  }, [copies.reload]);

  // A finished backup adds a copy to the folder.
  const completePath = backup.complete?.backupPath;
  useEffect(() => {
    if (completePath) copies.reload();
  }, [completePath, copies.reload]);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [menuOpen]);

  const current = currentNav(pathname);
  const orch = useOrchestrator();
  const syncGoing = orch.running || (orch.stage !== null && orch.stage !== "all_complete");
  const locked = navLocked(pathname, backup.inProgress, runs, syncGoing);
  const tip = (label: string) => (narrow ? `${label} — available after backup and sync complete` : LOCKED_TIP);

  const openSettings = (source: "sidebar" | "account_menu") => {
    trackEvent("settings_opened", { source });
    setMenuOpen(false);
    setSettingsOpen(true);
  };

  const signOut = async () => {
    trackEvent("sign_out_clicked");
    setMenuOpen(false);
    uiLog.info("signOut initiated", { target: "frontend::auth", component: "Sidebar" });
    try {
      await callCommand("logout");
    } catch (e) {
      uiLog.warn("sign out failed", { target: "frontend::auth", component: "Sidebar", error: e });
    }
    setUser(null);
    navigate(ROUTES.signIn, { replace: true });
  };

  const items: Array<{ id: NavId; label: string; icon: string; lockable: boolean; go: () => void; testId: string }> = [
    {
      id: "devices",
      label: "Devices",
      icon: "▣",
      lockable: true,
      testId: "nav-devices",
      go: () => navigate(backup.inProgress ? ROUTES.connecting : ROUTES.discovery),
    },
    { id: "history", label: "Sync History", icon: "◷", lockable: true, testId: "nav-history", go: () => navigate(ROUTES.history) },
    { id: "settings", label: "Settings", icon: "⚙", lockable: false, testId: "nav-settings", go: () => openSettings("sidebar") },
    {
      id: "help",
      label: "Help",
      icon: "?",
      lockable: true,
      testId: "nav-help",
      go: () => {
        trackEvent("help_opened", { source: "sidebar" });
        navigate(ROUTES.help);
      },
    },
  ];

  const activeShortcuts = pathname === ROUTES.sync || narrow ? [] : shortcuts(runs);
  const displayName = user?.name || user?.email || "Guest";

  return (
    <aside className={`sidebar ${narrow ? "sidebar-narrow" : ""}`} data-tour="sidebar">
      <div className="brand brand-row">
        <img src="/logo.png" alt="" className="brand-logo" />
        {!narrow && (
          <div>
            <div className="brand-name">Quillmark</div>
            <div className="caption">v{version}</div>
          </div>
        )}
      </div>

      <nav className="nav">
        {items.map((it) => {
          const disabled = it.lockable && locked;
          return (
            <button
              key={it.id}
              type="button"
              className={`nav-item ${current === it.id && it.id !== "settings" ? "nav-current" : ""}`}
              aria-current={current === it.id && it.id !== "settings" ? "page" : undefined}
              data-tour={it.testId}
              disabled={disabled}
              title={disabled ? tip(it.label) : narrow ? it.label : undefined}
              onClick={it.go}
            >
              <span className="nav-icon" aria-hidden="true">
                {it.icon}
              </span>
              {!narrow && <span>{it.label}</span>}
            </button>
          );
        })}
      </nav>

      <div className="sidebar-fill" />

      {!narrow && upd.update && !updateOpen && (
        <button type="button" className="update-card" onClick={() => setUpdateOpen(true)}>
          <span className="eyebrow">NEW · v{upd.update.version}</span>
          <span>Version {upd.update.version} is ready</span>
          <span className="caption">Tap to update →</span>
        </button>
      )}

      {activeShortcuts.map((s) => (
        <button
          key={s.source}
          type="button"
          className="shortcut"
          title={s.tooltip}
          onClick={() =>
            navigate(ROUTES.sync, { state: { sources: activeShortcuts.map((x) => x.source) } })
          }
        >
          <span>{s.text}</span>
          <span className="eyebrow">TAP TO RESUME VIEW</span>
          <span className="bar thin">
            <span className="bar-fill" style={{ width: `${Math.round(s.fraction * 100)}%` }} />
          </span>
        </button>
      ))}

      <div className="account" ref={menuRef}>
        <div className="avatar" aria-hidden="true">
          {initials(user?.name || user?.email)}
          {upd.update && <span className="pulse-dot" />}
        </div>
        {!narrow && (
          <div className="account-text">
            <div className="account-name">{displayName}</div>
            <div className="caption">{user ? "Signed in" : "Signed out"}</div>
          </div>
        )}
        <ThemeToggle />
        <button type="button" className="icon-btn" aria-label="Account menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
          ⋯
        </button>
        {menuOpen && (
          <div className="menu" role="menu">
            <div className="menu-head">
              <div className="account-name">{user?.name || "Guest"}</div>
              <div className="caption">{user?.email || "—"}</div>
            </div>
            <button type="button" role="menuitem" className="menu-item" onClick={() => openSettings("account_menu")}>
              Settings
            </button>
            <button
              type="button"
              role="menuitem"
              className="menu-item"
              onClick={() => {
                setMenuOpen(false);
                setUpdateOpen(true);
                void controller.manualCheck();
              }}
            >
              {upd.checking ? "Checking…" : "Check for updates"}
              {upd.update && <span className="chip chip-gold">NEW</span>}
            </button>
            <button type="button" role="menuitem" className="menu-item" onClick={() => void signOut()}>
              Sign out
            </button>
          </div>
        )}
      </div>

      {settingsOpen && <SettingsDialog copies={copies} onClose={() => setSettingsOpen(false)} />}
      {updateOpen && <UpdateDialog state={upd} controller={controller} version={version} onClose={() => setUpdateOpen(false)} />}
    </aside>
  );
}
