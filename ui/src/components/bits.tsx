import { useEffect, type ReactNode } from "react";

export function Loader({ label }: { label?: string }) {
  return (
    <div className="loader" role="status" aria-live="polite">
      <span className="spinner" aria-hidden="true" />
      {label && <span className="caption">{label}</span>}
    </div>
  );
}

export function CentredLoader() {
  return (
    <div className="centred">
      <Loader />
    </div>
  );
}

/** A dialog that closes on a click outside it and on Escape. */
export function Modal({ onClose, children, label, className }: { onClose: () => void; children: ReactNode; label: string; className?: string }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div
      className="modal-veil"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={`modal ${className ?? ""}`} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}

export function Notice({ tone, title, body }: { tone: "error" | "warning" | "hint"; title: string; body: string }) {
  return (
    <div className={`notice notice-${tone}`} role={tone === "error" ? "alert" : "note"}>
      {/* A title that already ends in a question or exclamation mark gets no extra stop. */}
      <strong>{/[.?!]$/.test(title) ? title : `${title}.`}</strong> {body}
    </div>
  );
}
