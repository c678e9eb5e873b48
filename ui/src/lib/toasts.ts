// The toast service: a small store outside React so that flows which outlive a screen
// (updates, session expiry) can raise toasts too.

export type Tone = "info" | "warn" | "error" | "success";
export type Position = "bottom-right" | "top-center";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface ToastOptions {
  tone?: Tone;
  duration?: number;
  position?: Position;
  action?: ToastAction;
  onDismiss?: () => void;
}

export interface Toast {
  id: string;
  message: string;
  tone: Tone;
  position: Position;
  duration: number;
  action?: ToastAction;
  onDismiss?: () => void;
}

type Listener = () => void;

export function createToastStore() {
  let toasts: Toast[] = [];
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  const listeners = new Set<Listener>();
  const emit = () => listeners.forEach((l) => l());

  function dismiss(id: string): void {
    const t = timers.get(id);
    if (t !== undefined) clearTimeout(t);
    timers.delete(id);
    const before = toasts.length;
    toasts = toasts.filter((x) => x.id !== id);
    if (toasts.length !== before) emit();
  }

  function show(message: string, opts: ToastOptions = {}): string {
    const tone = opts.tone ?? "info";
    // The same warning raised twice while the first is visible shows one toast.
    const same = toasts.find((t) => t.message === message && t.tone === tone);
    if (same) return same.id;
    const toast: Toast = {
      id: `${Date.now()}-${Math.random()}`,
      message,
      tone,
      position: opts.position ?? "bottom-right",
      duration: opts.duration ?? 4000,
      action: opts.action,
      onDismiss: opts.onDismiss,
    };
    toasts = [...toasts, toast];
    if (toast.duration > 0) timers.set(toast.id, setTimeout(() => dismiss(toast.id), toast.duration));
    emit();
    return toast.id;
  }

  /** A dismissal by the user runs the toast's callback. */
  function dismissByUser(id: string): void {
    const t = toasts.find((x) => x.id === id);
    dismiss(id);
    try {
      t?.onDismiss?.();
    } catch (e) {
      console.error("toast dismissal callback failed", e);
    }
  }

  return {
    show,
    dismiss,
    dismissByUser,
    list: () => toasts,
    subscribe(l: Listener) {
      listeners.add(l);
      return () => {
        listeners.delete(l);
      };
    },
    clear() {
      timers.forEach((t) => clearTimeout(t));
      timers.clear();
      toasts = [];
      emit();
    },
  };
}

export const toastStore = createToastStore();

export function showToast(message: string, opts?: ToastOptions): string {
  return toastStore.show(message, opts);
}

export function dismissToast(id: string): void {
  toastStore.dismiss(id);
}
