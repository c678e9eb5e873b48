// Starts the real things the browser tests drive: the service stand-in, the sidecar
// stand-in's resource folder, `quillmark --headless` with a throw-away home, and a
// local update host. Everything listens on 127.0.0.1 only and is stopped by the test.
import { spawn, spawnSync } from "node:child_process";
import { closeSync, existsSync, openSync } from "node:fs";
import { mkdir, mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "..", "..");
export const standinDir = join(repoRoot, "tests", "standin");
export const scenarioDir = join(standinDir, "sidecar_scenarios");

/** Reads the first line a child prints on stdout (its address), or fails after `ms`. */
function firstLine(child, what, ms = 60_000, diagnostics = () => "") {
  return new Promise((resolvePromise, reject) => {
    const rl = createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      rl.close();
      reject(new Error(`${what} printed no address within ${ms} ms`));
    }, ms);
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended before printing its address (code ${code}, signal ${signal})\n${diagnostics()}`));
    });
    rl.once("line", (line) => {
      clearTimeout(timer);
      rl.close();
      // Keep draining so a chatty child never blocks on a full pipe.
      child.stdout.resume();
      resolvePromise(line.trim());
    });
  });
}

async function stopChild(child, ms = 10_000) {
  if (child.exitCode !== null || child.signalCode !== null) return { code: child.exitCode, signal: child.signalCode };
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), ms);
  const result = await exited;
  clearTimeout(timer);
  return result;
}

/** The service stand-in on a free port, with its admin routes. */
export async function startService() {
  const child = spawn("python3", ["-u", join(standinDir, "service.py"), "--port", "0"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr = (stderr + d).slice(-20_000);
  });
  const base = await firstLine(child, "the service stand-in", 20_000, () => stderr);
  if (!/^http:\/\/127\.0\.0\.1:\d+\/$/.test(base)) throw new Error(`unexpected service address: ${base}`);
  async function admin(method, path, body) {
    const res = await fetch(new URL(`__admin/${path}`, base), {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`admin ${method} ${path}: ${res.status} ${text}`);
    return text === "" ? null : JSON.parse(text);
  }
  return {
    base,
    admin,
    seedUser: (user) => admin("POST", "users", user).then((r) => r.user),
    requests: (endpoint) => admin("GET", `requests${endpoint ? `?endpoint=${encodeURIComponent(endpoint)}` : ""}`).then((r) => r.requests),
    stderr: () => stderr,
    stop: () => stopChild(child),
  };
}

/** A folder in which the program finds the sidecar stand-in where it looks for the sidecar. */
export function makeResourceDir(dir) {
  const r = spawnSync("python3", [join(standinDir, "sidecar_resource.py"), dir], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sidecar_resource.py failed: ${r.stderr}`);
  return dir;
}

/**
 * A throw-away home for one run of the program: HOME, the configuration folder, the
 * temporary folder, the sidecar's resource folder and state file, and where the
 * preset dialog answers point.
 */
export async function makeHome(label) {
  const dir = await mkdtemp(join(tmpdir(), `qm-e2e-${label}-`));
  const home = {
    dir,
    config: join(dir, "config"),
    tmp: join(dir, "tmp"),
    resources: join(dir, "resources"),
    sidecarState: join(dir, "sidecar-state.json"),
    sidecarLog: join(dir, "sidecar-calls.jsonl"),
    programLog: join(dir, "program-stderr.log"),
  };
  await mkdir(home.config, { recursive: true });
  await mkdir(home.tmp, { recursive: true });
  makeResourceDir(home.resources);
  return { ...home, remove: () => rm(dir, { recursive: true, force: true }) };
}

/** The sidecar calls logged so far (one object per call). */
export async function sidecarCalls(home) {
  if (!existsSync(home.sidecarLog)) return [];
  const text = await readFile(home.sidecarLog, "utf8");
  return text.split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

/**
 * `exe --headless` in the given home, pointed at the service stand-in and the sidecar
 * scenario. Resolves once it has printed its page address. `wrap`: a command line the
 * program is started through (it ends by running the program in its own process).
 */
export async function startProgram({ exe, home, service, scenario, env = {}, wrap = [] }) {
  const childEnv = {
    ...process.env,
    HOME: home.dir,
    XDG_CONFIG_HOME: home.config,
    TMPDIR: home.tmp,
    QUILLMARK_API_BASE: service.base,
    QUILLMARK_RESOURCE_DIR: home.resources,
    QUILLMARK_SIDECAR_STATE: home.sidecarState,
    QUILLMARK_SIDECAR_LOG: home.sidecarLog,
    QUILLMARK_LOG: "debug",
    ...env,
  };
  if (scenario) childEnv.QUILLMARK_SIDECAR_SCENARIO = scenario;
  const errFd = openSync(home.programLog, "a");
  const [cmd, ...args] = [...wrap, exe, "--headless"];
  const child = spawn(cmd, args, { env: childEnv, stdio: ["ignore", "pipe", errFd] });
  closeSync(errFd);
  const url = await firstLine(child, exe);
  const m = /^(http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9A-Za-z_-]+)$/.exec(url);
  if (!m) throw new Error(`unexpected program address: ${url}`);
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  return {
    url,
    origin: m[1],
    token: m[2],
    pid: child.pid,
    exited,
    /** Calls a command the way the page does, for triggering work the page does not start itself. */
    async call(name, args = {}) {
      const res = await fetch(`${m[1]}/ipc/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Quillmark-Token": m[2] },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      return { status: res.status, body: text === "" ? null : JSON.parse(text) };
    },
    stop: () => stopChild(child),
  };
}

/**
 * A command line that runs the rest of it with the folder `dir` on a file system of its
 * own, 64 MiB small, that only this process and its children see: the test fills it (as
 * `fillPrivateFolder` does) when it wants the disk full there. Null (with the reason)
 * where this machine cannot make such a file system.
 */
export function privateSmallFolder(dir) {
  const wrap = ["unshare", "--user", "--map-current-user", "--mount", "sh", "-c", 'mount -t tmpfs -o size=64m tmpfs "$0" && exec "$@"', dir];
  const probe = spawnSync(wrap[0], [...wrap.slice(1), "true"], { encoding: "utf8" });
  if (probe.status !== 0) return { wrap: null, reason: `no private file system here (${(probe.stderr || probe.error?.message || "").trim()})` };
  return { wrap, reason: null };
}

let fillers = 0;
/**
 * Fills the private folder `dir` of the process `pid` (see privateSmallFolder) to its
 * last byte; called again, it takes whatever the process freed since.
 */
export function fillPrivateFolder(pid, dir) {
  fillers += 1;
  const r = spawnSync("dd", ["if=/dev/zero", `of=/proc/${pid}/root${dir}/.filler-${fillers}`, "bs=4096"], { encoding: "utf8" });
  if (!/No space left on device/.test(r.stderr ?? "")) throw new Error(`the private folder did not fill up: ${r.stderr}`);
}

/** The last lines of the program's diagnostics, for a failure message. */
export async function programLogTail(home, lines = 60) {
  const files = [home.programLog];
  const logDir = join(home.config, "Quillmark", "logs");
  if (existsSync(logDir)) for (const f of (await readdir(logDir)).sort()) files.push(join(logDir, f));
  let text = "";
  for (const f of files) {
    if (!existsSync(f)) continue;
    text += `== ${f}\n` + (await readFile(f, "utf8")).split("\n").slice(-lines).join("\n") + "\n";
  }
  return text;
}

/**
 * A local update host (tests/standin/update_host.py) offering `file` as `version`,
 * signed with the minisign secret key `secretKey`.
 */
export async function startUpdateHost({ dir, file, version, secretKey, notes }) {
  const args = [join(standinDir, "update_host.py"), "--dir", dir, "--file", file, "--version", version, "--secret-key", secretKey];
  if (notes) args.push("--notes", notes);
  const child = spawn("python3", ["-u", ...args], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr = (stderr + d).slice(-20_000);
  });
  const base = await firstLine(child, "the update host", 20_000, () => stderr);
  return {
    base,
    /** The paths the program fetched, in order. */
    fetched: () => stderr.split("\n").filter((l) => l.includes('"GET ')).map((l) => /"GET (\S+)/.exec(l)[1]),
    stop: () => stopChild(child),
  };
}
