import { useSyncExternalStore } from "react";
import { useLocation } from "react-router";
import { toastStore, type Toast } from "../lib/toasts";
import { ROUTES } from "../lib/routes";

const ICONS: Record<Toast["tone"], string> = { info: "ℹ", warn: "⚠", error: "✕", success: "✓" };

function ToastCard({ t }: { t: Toast }) {
  return (
    <div className={`toast toast-${t.tone}`} role={t.tone === "error" ? "alert" : "status"}>
      <span className="toast-icon" aria-hidden="true">
        {ICONS[t.tone]}
      </span>
      <span className="toast-message">{t.message}</span>
      {t.action && (
        <button
          type="button"
          className="toast-action"
          onClick={() => {
            t.action?.onClick();
            toastStore.dismiss(t.id);
          }}
        >
          {t.action.label}
        </button>
      )}
      <button type="button" className="toast-close" aria-label="Dismiss" onClick={() => toastStore.dismissByUser(t.id)}>
        ×
      </button>
    </div>
  );
}

export function ToastViewport({ bottomOffset }: { bottomOffset: number }) {
  const toasts = useSyncExternalStore(toastStore.subscribe, toastStore.list, toastStore.list);
  const bottom = toasts.filter((t) => t.position === "bottom-right");
  const top = toasts.filter((t) => t.position === "top-center");
  return (
    <>
      <div className="toast-stack toast-stack-bottom" style={{ bottom: bottomOffset }}>
        {bottom.map((t) => (
          <ToastCard key={t.id} t={t} />
        ))}
      </div>
      <div className="toast-stack toast-stack-top">
        {top.map((t) => (
          <ToastCard key={t.id} t={t} />
        ))}
      </div>
    </>
  );
}

/** Inside the router: the source-selection screen keeps its footer bar clear. */
export function RoutedToasts() {
  const { pathname } = useLocation();
  return <ToastViewport bottomOffset={pathname === ROUTES.selective ? 88 : 16} />;
}
