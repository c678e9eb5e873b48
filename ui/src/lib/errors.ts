// How failures from the native side look to the interface.

export interface AppError {
  kind: string;
  code?: string;
  message: string;
  status?: number;
  endpoint?: string;
  operation?: string;
}

/** Any rejected value that is an object with both "kind" and "message". */
export function isAppError(e: unknown): e is AppError {
  return (
    typeof e === "object" &&
    e !== null &&
    "kind" in e &&
    "message" in e &&
    typeof (e as { message: unknown }).message === "string"
  );
}

/** The message to show: the AppError's or the error's message, else the fallback. */
export function errorText(e: unknown, fallback: string): string {
  if (isAppError(e) && e.message.trim() !== "") return e.message;
  if (e instanceof Error && e.message.trim() !== "") return e.message;
  if (typeof e === "object" && e !== null && typeof (e as { message?: unknown }).message === "string") {
    const m = (e as { message: string }).message;
    if (m.trim() !== "") return m;
  }
  if (typeof e === "string" && e.trim() !== "") return e;
  return fallback;
}

/** A compact description for log fields. */
export function describeError(e: unknown): string {
  if (isAppError(e)) return `${e.kind}: ${e.message}`;
  if (e instanceof Error) return `${e.name}: ${e.message}`;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
