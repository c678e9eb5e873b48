// A stand-in for the program's loopback bridge, for browser tests of the interface
// before the native side is there: it serves ui/dist, checks the launch token (header
// or cookie) and the Host header, answers the commands the screens use from a small
// in-memory state, and streams events that the test pushes with `emit`.
import { randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

const GIB = 1024 ** 3;
export const DEMO = { email: "demo@quillmark.test", password: "demo-password" };
export const DEMO_DEVICE = {
  udid: "00008030-001A2B3C4D5E6F70",
  name: "Demo iPhone",
  ios: "17.4",
  productType: "iPhone15,2",
  buildVersion: "21E219",
  paired: true,
  willEncrypt: false,
  deviceTotalBytes: 128 * GIB,
  deviceFreeBytes: 100 * GIB,
};

function unknownCommand(name) {
  return { status: 404, body: { kind: "Internal", code: "internal.unspecified", message: `unknown command: ${name}` } };
}

export async function startFakeBridge(distDir) {
  const token = randomBytes(32).toString("hex");
  const clients = new Set();
  const calls = [];
  const state = {
    session: null,
    backupDir: "/home/demo/Quillmark",
    devicePollingStarted: 0,
    // What the next folder picker and save dialog answer (null: cancelled).
    nextFolder: null,
    nextSavePath: null,
    // What the updater offers; null: up to date.
    update: null,
  };

  const emit = (name, payload) => {
    const frame = `event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`;
    for (const res of clients) res.write(frame);
  };

  const commands = {
    log_from_frontend: () => null,
    get_current_session: () => state.session,
    login: ({ email, password }) => {
      if (email !== DEMO.email || password !== DEMO.password) {
        return { status: 401, body: { kind: "Auth", code: "auth.invalid_credentials", message: "Invalid email or password" } };
      }
      state.session = { session_id: "s1", device_id: "d1", user_name: null, user_id: null, token_type: "Bearer", expires_utc: "2030-01-01T00:00:00Z" };
      return state.session;
    },
    logout: () => {
      state.session = null;
      return null;
    },
    get_user_profile: () =>
      state.session
        ? { id: "user-1", first_name: "Demo", last_name: "User", email: DEMO.email }
        : { status: 401, body: { kind: "Auth", code: "auth.no_session", message: "Not signed in" } },
    list_sync_runs: () => [],
    list_existing_backups: () => [],
    count_pending_failed_attachments: () => 0,
    check_env: () => ({ appleDriverInstalled: true, usbmuxdReachable: true }),
    start_device_polling: () => {
      state.devicePollingStarted += 1;
      setTimeout(() => emit("device-status", { state: "ready", device: DEMO_DEVICE, errorCode: null, errorDetail: null }), 200);
      return null;
    },
    stop_device_polling: () => null,
    validate_pair: () => ({ valid: true, reason: null }),
    get_backup_dir: () => state.backupDir,
    set_backup_dir: ({ path }) => {
      state.backupDir = path === "" ? "/home/demo/Quillmark" : path;
      return null;
    },
    check_disk_space: () => ({ freeBytes: 500 * GIB, totalBytes: 1000 * GIB }),
    validate_existing_backup: ({ backupPath }) => ({
      status: 400,
      body: { kind: "Parse", code: "parse.unspecified", message: `no Manifest.db in ${backupPath}` },
    }),
    start_backup: () => null,
    cancel_backup: () => null,
    take_update_outcome: () => null,
    set_update_pending: () => null,
    export_logs: ({ destinationPath }) => destinationPath ?? "/home/demo/.config/Quillmark/logs_export.zip",
    disable_encryption: ({ password }) =>
      password === "backup-pass"
        ? null
        : { status: 500, body: { kind: "Device", code: "device.sidecar", message: "The password is incorrect" } },
    clean_encrypted_backup: () => null,
  };

  const shellOps = {
    "window/show": () => null,
    "window/set_focus": () => null,
    "window/start_dragging": () => null,
    "window/toggle_maximize": () => null,
    "app/version": () => ({ version: "0.9.0" }),
    "updater/check": () =>
      state.update ? { available: true, currentVersion: "0.9.0", date: "2026-03-01T12:00:00Z", body: "Faster backups.", ...state.update } : { available: false },
    "updater/download": async () => {
      const pause = () => new Promise((r) => setTimeout(r, 60));
      emit("updater://progress", { event: "Started", contentLength: 4000 });
      for (let i = 0; i < 4; i++) {
        await pause();
        emit("updater://progress", { event: "Progress", chunkLength: 1000 });
      }
      emit("updater://progress", { event: "Finished" });
      return null;
    },
    "updater/install": () => null,
    "process/relaunch": () => null,
    "opener/reveal": () => null,
    "dialog/open_folder": () => ({ path: state.nextFolder }),
    "dialog/save": () => ({ path: state.nextSavePath }),
  };

  function authorised(req) {
    if (req.headers["x-quillmark-token"] === token) return "header";
    const cookie = req.headers.cookie ?? "";
    if (cookie.split(/;\s*/).includes(`qm_token=${token}`)) return "cookie";
    return null;
  }

  async function readJson(req) {
    let text = "";
    for await (const chunk of req) text += chunk;
    if (text === "") return {};
    return JSON.parse(text);
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const host = req.headers.host ?? "";
    if (host !== `127.0.0.1:${server.address().port}`) {
      res.writeHead(421).end();
      return;
    }
    const dynamic = url.pathname.startsWith("/ipc/") || url.pathname.startsWith("/shell/");
    if (dynamic) {
      const how = authorised(req);
      if (!how) {
        res.writeHead(401, { "Content-Type": "application/json" }).end(JSON.stringify({ kind: "Auth", code: "auth.unspecified", message: "bad token" }));
        return;
      }
      const headers = { "Content-Type": "application/json" };
      if (how === "header") headers["Set-Cookie"] = `qm_token=${token}; HttpOnly; SameSite=Strict; Path=/`;

      if (url.pathname === "/ipc/events" && req.method === "GET") {
        res.writeHead(200, { ...headers, "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
        res.write(": open\n\n");
        clients.add(res);
        req.on("close", () => clients.delete(res));
        return;
      }
      if (req.method !== "POST") {
        res.writeHead(405, headers).end();
        return;
      }
      let args;
      try {
        args = await readJson(req);
      } catch {
        res.writeHead(400, headers).end(JSON.stringify({ kind: "Internal", code: "internal.unspecified", message: "bad argument" }));
        return;
      }
      const isShell = url.pathname.startsWith("/shell/");
      const name = url.pathname.slice(isShell ? "/shell/".length : "/ipc/".length);
      calls.push({ name: isShell ? `shell:${name}` : name, args });
      const fn = isShell ? shellOps[name] : commands[name];
      const out = fn ? await fn(args) : unknownCommand(name);
      if (out && typeof out === "object" && "status" in out && "body" in out) {
        res.writeHead(out.status, headers).end(JSON.stringify(out.body));
        return;
      }
      res.writeHead(200, headers).end(JSON.stringify(out ?? null));
      return;
    }

    // Static assets, never outside the build folder.
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const file = normalize(join(distDir, rel));
    if (!file.startsWith(normalize(distDir) + sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}/#token=${token}`,
    origin: `http://127.0.0.1:${port}`,
    emit,
    calls,
    state,
    clientCount: () => clients.size,
    close: () =>
      new Promise((resolve) => {
        for (const c of clients) c.end();
        server.close(() => resolve());
        server.closeAllConnections?.();
      }),
  };
}
