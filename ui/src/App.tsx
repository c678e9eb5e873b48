import { useEffect, type ReactNode } from "react";
import { MemoryRouter, Navigate, Outlet, Route, Routes, useLocation, useNavigate } from "react-router";
import { CentredLoader } from "./components/bits";
import { TourProvider } from "./components/CoachTour";
import { DragStrip } from "./components/DragStrip";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { Sidebar } from "./components/Sidebar";
import { RoutedToasts } from "./components/Toasts";
import { BackupProvider } from "./context/BackupContext";
import { RunProviders } from "./context/RunContexts";
import { UserProvider, useUser } from "./context/UserContext";
import { useEvent } from "./hooks/useEvent";
import { useSessionRestore } from "./hooks/useSessionRestore";
import { callCommand } from "./lib/commands";
import { homeRoute, initialRoute, ROUTES } from "./lib/routes";
import { KEYS, setRaw } from "./lib/storage";
import { showToast } from "./lib/toasts";
import { uiLog } from "./lib/uiLog";
import { Connecting } from "./screens/Connecting";
import { DeviceDetected } from "./screens/DeviceDetected";
import { Discovery } from "./screens/Discovery";
import { SignIn } from "./screens/SignIn";
import { SyncHistory } from "./screens/history/SyncHistory";
import { Help } from "./screens/help/Help";
import { Stats } from "./screens/Stats";
import { Syncing } from "./screens/sync/Syncing";
import { SelectiveChats } from "./screens/selective/SelectiveChats";

export const ACCOUNT_DELETED_TEXT =
  "Your account has been deleted or is no longer available. Please sign in with a different account, or create a new one to continue.";
export const SESSION_EXPIRED_TEXT = "Your session has expired. Please sign in again.";

/** The toast for a session that the service ended. */
export function sessionExpiredToast(reason: unknown): { message: string; duration: number } {
  return reason === "account_deleted" ? { message: ACCOUNT_DELETED_TEXT, duration: 8000 } : { message: SESSION_EXPIRED_TEXT, duration: 5000 };
}

function SessionExpiredListener() {
  const { setUser } = useUser();
  const navigate = useNavigate();
  useEvent<{ reason?: string } | null>(
    "auth://session-expired",
    async (payload) => {
      try {
        await callCommand("logout");
      } catch (e) {
        uiLog.warn("signOut after session-expired failed", { target: "frontend::auth", component: "App", error: e });
      }
      setUser(null);
      const t = sessionExpiredToast(payload && typeof payload === "object" ? payload.reason : undefined);
      showToast(t.message, { tone: "warn", duration: t.duration });
      navigate(ROUTES.signIn, { replace: true });
    },
    { message: "session-expired listener attach failed", fields: { target: "frontend::auth", component: "App" } },
  );
  return null;
}

function LastRouteRecorder() {
  const { pathname } = useLocation();
  useEffect(() => {
    setRaw("session", KEYS.lastRoute, pathname);
  }, [pathname]);
  return null;
}

export function RequireUser({ children }: { children: ReactNode }) {
  const { user } = useUser();
  if (!user) return <Navigate to={ROUTES.signIn} replace />;
  return <>{children}</>;
}

function MainLayout() {
  return (
    <RequireUser>
      <TourProvider>
        <div className="layout">
          <Sidebar />
          <main className="main">
            <Outlet />
          </main>
        </div>
      </TourProvider>
    </RequireUser>
  );
}

export function AppRoutes() {
  const restored = useSessionRestore();
  if (!restored) return <CentredLoader />;
  return (
    <>
      <SessionExpiredListener />
      <LastRouteRecorder />
      <Routes>
        <Route path={ROUTES.signIn} element={<SignIn />} />
        <Route path={ROUTES.dashboard} element={<Navigate to={homeRoute()} replace state={{ homeEntry: true }} />} />
        <Route element={<MainLayout />}>
          <Route path={ROUTES.discovery} element={<Discovery />} />
          <Route path={ROUTES.device} element={<DeviceDetected />} />
          <Route path={ROUTES.connecting} element={<Connecting />} />
          <Route path={ROUTES.selective} element={<SelectiveChats />} />
          <Route path={ROUTES.sync} element={<Syncing />} />
          <Route path={ROUTES.stats} element={<Stats />} />
          <Route path={ROUTES.help} element={<Help />} />
          <Route path={ROUTES.history} element={<SyncHistory />} />
        </Route>
        <Route path="*" element={<Navigate to={ROUTES.signIn} replace />} />
      </Routes>
    </>
  );
}

/** The long-lived parts sit above the router so their state outlives every screen. */
export function App({ initialEntry }: { initialEntry?: string }) {
  return (
    <UserProvider>
      <BackupProvider>
        <RunProviders>
          <MemoryRouter initialEntries={[initialEntry ?? initialRoute()]}>
            <DragStrip />
            <ErrorBoundary>
              <AppRoutes />
            </ErrorBoundary>
            <RoutedToasts />
          </MemoryRouter>
        </RunProviders>
      </BackupProvider>
    </UserProvider>
  );
}
