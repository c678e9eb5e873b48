// The interface's logger: every line goes to the console and, inside the program's
// window, to "log_from_frontend" so support bundles show what the user saw.
import { inShell } from "../bridge";
import { callCommand, type CommandArgs } from "./commands";
import { isAppError } from "./errors";

export type Level = "error" | "warn" | "info" | "debug";
export type Fields = Record<string, unknown>;

function normalise(fields: Fields): { target?: string; rest: Fields } {
  const { target, ...others } = fields;
  const rest: Fields = {};
  for (const [k, v] of Object.entries(others)) {
    if (isAppError(v)) rest[k] = `${v.kind}: ${v.message}`;
    else if (v instanceof Error) rest[k] = `${v.name}: ${v.message}`;
    else rest[k] = v;
  }
  return { target: typeof target === "string" ? target : undefined, rest };
}

function line(level: Level, message: string, fields?: Fields): void {
  const method = level === "debug" ? console.debug : level === "info" ? console.info : level === "warn" ? console.warn : console.error;
  if (fields !== undefined) method(message, fields);
  else method(message);
  if (!inShell()) return;

  const args: Record<string, unknown> = { level, message };
  if (fields !== undefined) {
    const { target, rest } = normalise(fields);
    let clean: unknown;
    try {
      // Round trip so values JSON cannot carry drop out, and cycles are caught here.
      clean = JSON.parse(JSON.stringify(rest));
    } catch {
      console.error("logger: fields serialisation failed; dropping IPC");
      return;
    }
    if (target !== undefined) args.target = target;
    args.fields = clean;
  }
  // Logging never waits for, nor reports on, the native side.
  callCommand("log_from_frontend", args as CommandArgs<"log_from_frontend">).catch(() => undefined);
}

export const uiLog = {
  info: (message: string, fields?: Fields) => line("info", message, fields),
  warn: (message: string, fields?: Fields) => line("warn", message, fields),
  error: (message: string, fields?: Fields) => line("error", message, fields),
  debug: (message: string, fields?: Fields) => line("debug", message, fields),
};
