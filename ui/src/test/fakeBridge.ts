// A stand-in for the bridge module in component tests: commands answer from a table,
// events are emitted by the test, and every call is recorded.
import { vi } from "vitest";

type Handler = (payload: unknown) => void;
type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export const fake = {
  inShell: true,
  answers: new Map<string, Answer>(),
  calls: [] as Array<{ name: string; args: Record<string, unknown> }>,
  shellCalls: [] as Array<{ op: string; args: unknown }>,
  listeners: new Map<string, Set<Handler>>(),
  listenFails: new Set<string>(),
  reset() {
    this.inShell = true;
    this.answers.clear();
    this.calls = [];
    this.shellCalls = [];
    this.listeners.clear();
    this.listenFails.clear();
  },
  answer(name: string, a: Answer) {
    this.answers.set(name, a);
  },
  emit(name: string, payload: unknown) {
    this.listeners.get(name)?.forEach((h) => h(payload));
  },
  listenerCount(name: string) {
    return this.listeners.get(name)?.size ?? 0;
  },
  called(name: string) {
    return this.calls.filter((c) => c.name === name);
  },
};

class OutsideShellError extends Error {}

async function invoke(name: string, args: Record<string, unknown> = {}) {
  if (!fake.inShell) throw new OutsideShellError("outside");
  fake.calls.push({ name, args });
  if (!fake.answers.has(name)) throw { kind: "Internal", code: "internal.unspecified", message: `unknown command: ${name}` };
  const a = fake.answers.get(name);
  return typeof a === "function" ? await (a as (x: Record<string, unknown>) => unknown)(args) : a;
}

async function listen(name: string, h: Handler) {
  if (!fake.inShell) throw new OutsideShellError("outside");
  if (fake.listenFails.has(name)) throw new Error("stream refused");
  let set = fake.listeners.get(name);
  if (!set) fake.listeners.set(name, (set = new Set()));
  set.add(h);
  return () => set!.delete(h);
}

const op = (name: string) =>
  vi.fn(async (args?: unknown) => {
    fake.shellCalls.push({ op: name, args });
    const a = fake.answers.get(`shell:${name}`);
    return typeof a === "function" ? await (a as (x: unknown) => unknown)(args) : (a ?? null);
  });

export const bridgeModule = {
  TOKEN_HEADER: "X-Quillmark-Token",
  OUTSIDE_SHELL_MESSAGE: "outside",
  OutsideShellError,
  UPDATER_PROGRESS_EVENT: "updater://progress",
  captureToken: () => null,
  inShell: () => fake.inShell,
  localFileUrl: (path: string) => `/local?path=${encodeURIComponent(path)}`,
  invoke,
  listen,
  shell: {
    window: { close: op("window/close"), minimize: op("window/minimize"), toggleMaximize: op("window/toggle_maximize"), startDragging: op("window/start_dragging"), show: op("window/show"), setFocus: op("window/set_focus") },
    dialog: { openFolder: op("dialog/open_folder"), save: op("dialog/save") },
    opener: { reveal: op("opener/reveal") },
    process: { relaunch: op("process/relaunch") },
    updater: { check: op("updater/check"), download: op("updater/download"), install: op("updater/install") },
    app: { version: op("app/version") },
  },
};
