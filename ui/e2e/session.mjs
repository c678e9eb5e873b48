// Starts the end-to-end tests (run.mjs), or the script named on the command line
// (bench.mjs), the way they need to run:
//
// 1. The update test needs a program that trusts a key made for this run: a minisign
//    key pair is generated in a temporary folder and the program is built once more in
//    build-e2e/ with that public key (only the settings file recompiles after the
//    first time). The secret key never leaves the temporary folder, which is removed
//    at the end. QM_UPDATE_PROGRAM and QM_UPDATE_SECRET_KEY, when both set, skip this.
// 2. The session lives in the Secret Service: the tests run inside a private D-Bus
//    session with a gnome-keyring unlocked by a throw-away password, with a throw-away
//    home, so no keyring or file of the user is read or written.
import { spawn, spawnSync } from "node:child_process";
import { closeSync, openSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const scratch = await mkdtemp(join(tmpdir(), "qm-e2e-session-"));
const env = { ...process.env };
let code = 1;
// The tests by default; a script named on the command line (e2e/bench.mjs) instead.
const args = process.argv.slice(2);
const named = args.find((a) => a.endsWith(".mjs"));
const entry = named ? join(process.cwd(), named) : join(here, "run.mjs");
const nodeArgs = args.filter((a) => a !== named);

try {
  if (!named && (!env.QM_UPDATE_PROGRAM || !env.QM_UPDATE_SECRET_KEY)) {
    const keys = join(scratch, "keys");
    await mkdir(keys);
    const pub = join(keys, "update.pub");
    const sec = join(keys, "update.key");
    const g = spawnSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { encoding: "utf8", stdio: ["ignore", "ignore", "pipe"] });
    if (g.status !== 0) throw new Error(`minisign could not make a key pair: ${g.stderr}`);
    // The program takes the key as the base64 of the whole .pub file.
    const pubkey = readFileSync(pub).toString("base64");
    const buildDir = env.QM_UPDATE_BUILD_DIR ?? join(root, "build-e2e");
    const logFile = join(root, "ui", "e2e", "out", "build-e2e.log");
    await mkdir(dirname(logFile), { recursive: true });
    console.log(`e2e: building ${buildDir} with this run's update key (log: ${logFile})`);
    const fd = openSync(logFile, "w");
    // Only the program: its objects come from the compile cache of the normal build,
    // so just the settings file is compiled again.
    const b = spawnSync(join(root, "scripts", "build"), [buildDir, `-DQM_UPDATER_PUBKEY=${pubkey}`, "--target", "quillmark"], {
      stdio: ["ignore", fd, fd],
    });
    closeSync(fd);
    if (b.status !== 0) {
      console.error(readFileSync(logFile, "utf8").split("\n").slice(-40).join("\n"));
      throw new Error("the build of the update-test program failed");
    }
    env.QM_UPDATE_PROGRAM = join(buildDir, "quillmark");
    env.QM_UPDATE_SECRET_KEY = sec;
  }

  const home = join(scratch, "home");
  await mkdir(home);
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    QM_E2E_KEYRING_PASSWORD: "quillmark-e2e",
  });
  // An empty password does not create the login collection without a prompt, so a
  // throw-away one unlocks it.
  const inner =
    'printf %s "$QM_E2E_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; ' +
    'unset QM_E2E_KEYRING_PASSWORD; exec node "$@"';
  const child = spawn("dbus-run-session", ["--", "bash", "-c", inner, "e2e", ...nodeArgs, entry], {
    env,
    stdio: "inherit",
  });
  code = await new Promise((r) => child.on("exit", (c, s) => r(c ?? (s ? 1 : 0))));
} catch (e) {
  console.error(`e2e: ${e.message}`);
  code = 1;
} finally {
  await rm(scratch, { recursive: true, force: true });
}
process.exit(code);
