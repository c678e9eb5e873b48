// End-to-end tests: headless Chromium drives the real program (`quillmark --headless`)
// with the service stand-in and the sidecar stand-in. Screenshots of the main screens
// in light and dark go to e2e/out/ for review.
//
//   npm run e2e            (QM_PROGRAM: the program, default ../build/quillmark)
//
// The session lives in the Secret Service, so the tests run inside a private D-Bus
// session with a gnome-keyring unlocked by a throw-away password and a throw-away home
// (see session.mjs, which starts this file). The update test needs a second build of
// the program that trusts a key made for this run (QM_UPDATE_PROGRAM, QM_UPDATE_SECRET_KEY).
import assert from "node:assert/strict";
import { chmod, copyFile, mkdir, mkdtemp, readdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import {
  fillPrivateFolder,
  makeHome,
  privateSmallFolder,
  programLogTail,
  repoRoot,
  scenarioDir,
  sidecarCalls,
  startProgram,
  startService,
  startUpdateHost,
} from "./harness.mjs";
// Other pages probing the bridge; registered here so `npm run e2e` runs them too.
import "./probes.mjs";
import { privacy } from "./privacy.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "out");
const CHROMIUM = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
const PROGRAM = process.env.QM_PROGRAM ?? join(repoRoot, "build", "quillmark");
const UPDATE_PROGRAM = process.env.QM_UPDATE_PROGRAM;
const UPDATE_SECRET_KEY = process.env.QM_UPDATE_SECRET_KEY;

const DEMO_SCENARIO = join(scenarioDir, "demo.json");
const ENCRYPTED_SCENARIO = join(scenarioDir, "encrypted.json");
const TRUSTED_SCENARIO = join(scenarioDir, "trusted.json");
const PAIRING_SCENARIO = join(scenarioDir, "pairing.json");
// One zone with daylight saving for the program and the page, so day arithmetic meets
// a 23- and a 25-hour day the same way on both sides.
const ZONE = "Europe/Berlin";
const SESSION_EXPIRED_TEXT = "Your session has expired. Please sign in again.";
const ACCOUNT_DELETED_TEXT =
  "Your account has been deleted or is no longer available. Please sign in with a different account, or create a new one to continue.";

if (!existsSync(PROGRAM)) {
  console.error(`e2e: the program ${PROGRAM} is missing; build it (scripts/build) or set QM_PROGRAM`);
  process.exit(1);
}

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

let browser;
let profile;
let service;
// What the running test started, stopped after it whatever happened.
let cleanups = [];
let lastHome = null;
let pages = [];
let failureCount = 0;

const demo = JSON.parse(await readFile(DEMO_SCENARIO, "utf8")).devices[0];
const encrypted = JSON.parse(await readFile(ENCRYPTED_SCENARIO, "utf8")).devices[0];
const trusted = JSON.parse(await readFile(TRUSTED_SCENARIO, "utf8")).devices[0];
const untrusted = JSON.parse(await readFile(PAIRING_SCENARIO, "utf8")).devices[0];
privacy.phones([demo, encrypted, trusted, untrusted]);

before(async () => {
  await mkdir(out, { recursive: true });
  // Pictures of an earlier run's failures would mislead a reviewer.
  for (const f of await readdir(out)) if (/^failure-\d+\.png$/.test(f)) await rm(join(out, f));
  service = await startService();
  profile = await mkdtemp(join(tmpdir(), "qm-e2e-profile-"));
  browser = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, timezoneId: ZONE, args: CHROMIUM_ARGS });
});

/**
 * A browser context of the test's own whose clock the test moves: a clock is installed
 * for a whole context, so the shared one keeps the real time. Time runs on until the test
 * pauses it.
 */
/**
 * Stops the page's clock a moment from now. The moment must still lie ahead when the
 * browser gets the request, so a busy machine is given a longer one.
 */
async function pauseClock(page) {
  for (let ahead = 100; ; ahead *= 4) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
      return;
    } catch (e) {
      if (!String(e).includes("to the past") || ahead >= 6400) throw e;
    }
  }
}

async function contextWithClock() {
  const own = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  cleanups.push(() => own.close());
  const context = await own.newContext({ timezoneId: ZONE });
  await context.clock.install();
  return context;
}

after(async () => {
  try {
    // What every program of the run logged and exported holds none of its secrets.
    if (service) await privacy.sweep(service);
  } finally {
    await privacy.remove();
    await browser?.close();
    await service?.stop();
  }
  if (profile) await rm(profile, { recursive: true, force: true });
});

afterEach(async (t) => {
  const failed = t && t.passed === false;
  if (failed) {
    if (lastHome) console.error(`--- program diagnostics (${lastHome.dir}) ---\n${await programLogTail(lastHome)}`);
    for (const p of pages) {
      failureCount += 1;
      const file = join(out, `failure-${failureCount}.png`);
      await p.screenshot({ path: file }).then(() => console.error(`--- screen at failure: ${file}`), () => {});
    }
  }
  pages = [];
  for (const c of cleanups.reverse()) {
    try {
      await c();
    } catch (e) {
      console.error("cleanup failed:", e);
    }
  }
  cleanups = [];
  lastHome = null;
});

let userCounter = 0;
/** A fresh account on the service stand-in. */
async function seedUser() {
  userCounter += 1;
  const user = { email: `e2e-${userCounter}-${Date.now()}@quillmark.test`, password: "correct-pass-1", first_name: "Dana", last_name: "Reyes" };
  privacy.password(user.password);
  const seeded = await service.seedUser(user);
  return { ...user, id: seeded.id };
}

async function newHome(label) {
  const home = await makeHome(label);
  lastHome = home;
  cleanups.push(() => home.remove());
  cleanups.push(privacy.keep(home));
  return home;
}

async function launch(opts) {
  const program = await startProgram({ exe: PROGRAM, service, ...opts, env: { TZ: ZONE, ...opts.env } });
  cleanups.push(() => program.stop());
  cleanups.push(privacy.launched(program));
  return program;
}

/**
 * A page on the program's address, in the given colour scheme; only loopback is
 * reachable. A new account's coach-mark tour veils the window whenever it finds its
 * next control; unless the test looks at the tour, it is skipped as soon as it shows.
 */
async function openPage(program, colorScheme = "light", { tour = false, context = browser } = {}) {
  const page = await context.newPage();
  cleanups.push(() => page.close());
  cleanups.push(privacy.shown(page));
  pages.push(page);
  page.setDefaultTimeout(30_000);
  await page.emulateMedia({ colorScheme });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.route("**/*", (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === "127.0.0.1") return route.continue();
    errors.push(`blocked request to ${u.origin}`);
    return route.abort();
  });
  // Every screen the page reaches, in order, as the app records the last one.
  await page.addInitScript(() => {
    window.__qmRoutes = [];
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (this === window.sessionStorage && key === "quillmark:lastRoute:v1") window.__qmRoutes.push(String(value));
      return set.call(this, key, value);
    };
  });
  // Clicked inside the page rather than through a locator action: the card follows its
  // target every 250 ms (a click can wait out its time-out for it to hold still), and the
  // card leaves with its target when the screen moves on, often between the moment the
  // handler is called and its click. A locator action would then wait for a card that
  // never comes back (a locked phone's screen has no tour step), holding up the action
  // the handler interrupted. The card is skipped if it is still there; if it has gone,
  // the handler is done, and it runs again when the tour shows on a later screen.
  if (!tour)
    await page.addLocatorHandler(page.getByRole("dialog", { name: "Tour" }), (card) =>
      card.getByRole("button", { name: "Skip tutorial" }).evaluateAll((buttons) => buttons.forEach((b) => b.click())),
    );
  await page.goto(program.url);
  return { page, errors };
}

async function signIn(page, email, password) {
  privacy.password(password);
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in to Quillmark" }).click();
}

/** Signs in and waits for the phone screens, where an account without runs lands. */
async function signInToDevices(page, email, password) {
  await signIn(page, email, password);
  await openDevices(page);
}

/**
 * The sync history sends an account without runs on to the phone screens. The search
 * for phones moves on to the device screen as soon as one is ready, often before a
 * locator sees its heading, so the screens the page went through are read instead.
 */
async function openDevices(page) {
  await page.waitForFunction(() => (window.__qmRoutes ?? []).includes("/discovery"));
}

/** Records every value the backup ring shows, so the test can see progress happen. */
async function watchProgress(page) {
  await page.evaluate(() => {
    window.__qmSeen = [];
    setInterval(() => {
      const bar = document.querySelector('[role="progressbar"]');
      const v = bar?.getAttribute("aria-valuenow");
      if (v !== null && v !== undefined && window.__qmSeen.at(-1) !== Number(v)) window.__qmSeen.push(Number(v));
    }, 50);
  });
}

for (const scheme of ["light", "dark"]) {
  describe(`a person's first backup (${scheme})`, () => {
    it("signs in, chooses a backup folder, exports logs, finds the phone and backs it up with progress", async () => {
      const user = await seedUser();
      const home = await newHome(`first-${scheme}`);
      const chosen = join(home.dir, "Archive");
      await mkdir(chosen);
      const logsZip = join(home.dir, "Desktop", "quillmark-logs.zip");
      await mkdir(dirname(logsZip));
      // The demo phone, answering the first look for phones late, so the search can be seen.
      const scenario = join(home.dir, "scenario.json");
      const demoScenario = JSON.parse(await readFile(DEMO_SCENARIO, "utf8"));
      await writeFile(scenario, JSON.stringify({ ...demoScenario, commands: { list: [{ delaySec: 2.5 }, {}] } }));
      const program = await launch({
        home,
        scenario,
        env: { QUILLMARK_TEST_DIALOG_FOLDER: chosen, QUILLMARK_TEST_DIALOG_SAVE: logsZip },
      });
      const { page, errors } = await openPage(program, scheme);

      await page.getByText("Welcome back").waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), scheme);
      assert.equal(new URL(page.url()).hash, "", "the token stays out of the address");
      await page.screenshot({ path: join(out, `signin-${scheme}.png`) });

      // A wrong password is refused by the service with its text.
      await signIn(page, user.email, "wrong-pass-1");
      await page.getByText("Email or Password is incorrect").waitFor();
      await signInToDevices(page, user.email, user.password);
      await page.getByText("Looking for devices").waitFor();
      await page.getByText("Scanning for devices…").waitFor();
      await page.screenshot({ path: join(out, `discovery-${scheme}.png`) });
      const logins = await service.requests("v2/users/login");
      assert.ok(logins.some((r) => r.status === 200 && JSON.stringify(r).includes(user.email)), "the program signed in at the service");

      await page.getByText("Device found").waitFor();
      await page.getByText(demo.name).first().waitFor();
      await page.getByText(`● CONNECTED · iOS ${demo.ios}`, { exact: false }).waitFor();

      // The settings dialog: the folder picker's answer becomes the backup folder, and
      // the logs are exported to the file the save dialog names.
      await page.locator('[data-tour="nav-settings"]').click();
      await page.getByText("BACKUP FOLDER").waitFor();
      await page.screenshot({ path: join(out, `settings-${scheme}.png`) });
      await page.getByRole("button", { name: "Change…" }).click();
      await page.getByText(chosen, { exact: true }).waitFor();
      assert.equal((await program.call("get_backup_dir")).body, chosen, "the program keeps the chosen folder");
      await page.getByRole("button", { name: "Export logs" }).click();
      await page.getByText(`Exported logs to ${logsZip}`).waitFor();
      const zip = await readFile(logsZip);
      assert.equal(zip.subarray(0, 2).toString("latin1"), "PK", "the export is a zip archive");
      await page.getByRole("button", { name: "Done" }).click();
      await page.getByRole("button", { name: "Dismiss" }).click();

      await page.getByRole("button", { name: `Connect ${demo.name}` }).click();
      await page.getByText("Backing up your iPhone").waitFor();
      await watchProgress(page);
      await page.locator('[role="progressbar"][aria-valuenow="50"], [role="progressbar"][aria-valuenow="60"]').first().waitFor();
      await page.waitForTimeout(800); // let the ring settle for the picture
      await page.screenshot({ path: join(out, `connecting-${scheme}.png`) });
      await page.getByRole("heading", { name: "New content found" }).waitFor({ timeout: 60_000 });

      const seen = await page.evaluate(() => window.__qmSeen);
      assert.ok(seen.some((v) => v > 0 && v < 100), `progress between 0 and 100 was shown (saw ${seen})`);
      assert.deepEqual([...seen].sort((a, b) => a - b), seen, `progress never went back (saw ${seen})`);
      // The backup went to the chosen folder, as a real backup folder.
      const manifest = await stat(join(chosen, demo.udid, "Manifest.db"));
      assert.ok(manifest.size > 0);
      const backups = (await sidecarCalls(home)).filter((c) => c.subcommand === "backup");
      assert.equal(backups.length, 1, "one Connect starts one backup");
      assert.deepEqual(errors, []);
    });
  });
}

/**
 * Pictures one view in both themes, switched in place with the sidebar's toggle so the
 * page keeps its state, and leaves the page in the theme it had.
 */
async function shootBoth(page, name) {
  const start = await page.evaluate(() => document.documentElement.dataset.theme);
  const other = start === "dark" ? "light" : "dark";
  await page.screenshot({ path: join(out, `${name}-${start}.png`) });
  // Dispatched rather than clicked: the tour's veil may lie over the toggle.
  await page.getByRole("button", { name: `Switch to ${other} mode` }).dispatchEvent("click");
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, other);
  await colorsSettled(page);
  await page.screenshot({ path: join(out, `${name}-${other}.png`) });
  await page.getByRole("button", { name: `Switch to ${start} mode` }).dispatchEvent("click");
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, start);
  await colorsSettled(page);
}

/** Waits for the colour fades a theme switch starts, so no picture catches a button half-way. */
function colorsSettled(page) {
  return page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => undefined))));
}

describe("help", () => {
  it("opens one topic from the device screen, finds a fix by a word and exports the session logs", async () => {
    const user = await seedUser();
    const home = await newHome("help");
    const logsZip = join(home.dir, "help-logs.zip");
    const program = await launch({ home, scenario: TRUSTED_SCENARIO, env: { QUILLMARK_TEST_DIALOG_SAVE: logsZip } });
    const { page, errors } = await openPage(program);
    await signInToDevices(page, user.email, user.password);
    await page.getByText("Device found").waitFor();

    // The iCloud banner's link opens that topic alone, opened, with its drawings.
    await page.getByRole("button", { name: "Show me how" }).click();
    await page.getByRole("heading", { name: "Help" }).waitFor();
    const topics = page.locator('[data-testid^="help-topic-"]');
    await page.getByTestId("help-topic-icloud-messages").waitFor();
    assert.equal(await topics.count(), 1, "a topic link shows that topic alone");
    assert.equal(await page.getByTestId("help-topic-icloud-messages").getAttribute("open"), "", "the topic is open");
    assert.equal(await page.getByPlaceholder("Search help...").count(), 0, "no search over a single topic");
    await page.getByText("Tap iCloud.").waitFor();
    await shootBoth(page, "help-topic");

    await page.getByRole("button", { name: "‹ All help topics" }).click();
    await page.getByPlaceholder("Search help...").waitFor();
    assert.equal(await topics.count(), 9);
    await shootBoth(page, "help");

    // A word found only in one troubleshooting symptom shows that topic with the symptom opened.
    await page.getByPlaceholder("Search help...").fill("  HALFWAY ");
    await page.getByTestId("help-topic-troubleshooting").waitFor();
    assert.equal(await topics.count(), 1);
    const opened = page.getByTestId("help-topic-troubleshooting").locator("details.help-item[open] > summary");
    assert.deepEqual(await opened.allTextContents(), ["The backup stops halfway"]);
    await shootBoth(page, "help-search");

    await page.getByPlaceholder("Search help...").fill("zzqx");
    await page.getByText('No help topics match "zzqx". Try a different word, or use the Export logs button below to send us your session.').waitFor();
    assert.equal(await topics.count(), 0);
    await shootBoth(page, "help-no-match");

    await page.getByRole("button", { name: "Export logs" }).click();
    await page.getByText(`Exported logs to ${logsZip}`).waitFor();
    assert.equal((await readFile(logsZip)).subarray(0, 2).toString("latin1"), "PK");

    // The history of an account without runs, reached from the sidebar, stays put.
    await page.locator('[data-tour="nav-history"]').click();
    await page.getByText("Nothing braided yet.").waitFor();
    await page.getByRole("button", { name: "Start your first sync →" }).waitFor();
    await shootBoth(page, "history-empty");
    assert.deepEqual(errors, []);
  });
});

// ---- sync runs -------------------------------------------------------------------

// The program's sync, picker and gallery commands land one by one; a test that needs
// one the program does not have yet is skipped and says which.
const SYNC_COMMANDS = [
  "sync_all_sources",
  "cancel_sync",
  "list_sync_runs",
  "get_server_chat_sync_state",
  "get_chat_sync_summary",
  "detect_available_sources",
  "list_backup_chats",
  "list_backup_chat_names",
  "count_backup_messages",
  "count_new_content",
  "list_gallery_albums",
  "list_album_assets",
  "count_gallery_breakdown",
  "get_gallery_stats",
];

/**
 * The commands of `names` the program does not have. An unknown command answers 404
 * before its arguments are read; arguments of the wrong type keep a known one from
 * running (a command without arguments would run, so none is probed here).
 */
async function missingCommands(program, names) {
  const wrong = { backupPath: 7, limit: "x", source: 7, chatRef: 7, albumId: 7, selection: 7, mode: 7 };
  const missing = [];
  for (const name of names) if ((await program.call(name, wrong)).status === 404) missing.push(name);
  return missing;
}

const sidecarWritesBackups = (await readFile(join(scenarioDir, "..", "sidecar.py"), "utf8")).includes('"backupFrom"');

// One generated phone backup for every sync test: messages with a group, WhatsApp
// chats with media, a photo library with albums and an iCloud-only photo. A test that
// needs more photos (batches of ten) asks for them; each kind is generated once.
const generated = new Map();
async function generatedBackup(extra = []) {
  const key = extra.join(" ");
  if (generated.has(key)) return generated.get(key);
  const dir = await mkdtemp(join(tmpdir(), "qm-e2e-gen-"));
  const r = spawnSync(
    "python3",
    [join(scenarioDir, "..", "gen_backup.py"), "--out", dir, "--seed", "20", "--messages", "80", "--with-whatsapp", "--with-photos", "--udid", "source", ...extra],
    { encoding: "utf8" },
  );
  assert.equal(r.status, 0, r.stderr);
  const desc = JSON.parse(r.stdout);
  const gen = { dir, folder: desc.root, expected: JSON.parse(await readFile(desc.expected_json, "utf8")) };
  privacy.coordinates(gen.expected.privacy.coordinates);
  generated.set(key, gen);
  return gen;
}
after(async () => {
  for (const gen of generated.values()) await rm(gen.dir, { recursive: true, force: true });
});

/**
 * A program whose demo phone backs up the generated backup, signed in as a new
 * account; or null (after skipping `t`) when the program cannot sync yet.
 */
async function readyToSync(t, label, device = {}, { tour = false, context = browser, genArgs = [], wrap = [] } = {}) {
  if (!sidecarWritesBackups) {
    t.skip("the sidecar stand-in cannot write a generated backup yet");
    return null;
  }
  const gen = await generatedBackup(genArgs);
  const user = await seedUser();
  const home = await newHome(label);
  const scenario = join(home.dir, "scenario.json");
  await writeFile(scenario, JSON.stringify({ ...JSON.parse(await readFile(DEMO_SCENARIO, "utf8")), backupFrom: gen.folder, ...device }));
  const program = await launch({ home, scenario, wrap: typeof wrap === "function" ? wrap(home) : wrap });
  const missing = await missingCommands(program, SYNC_COMMANDS);
  if (missing.length > 0) {
    t.skip(`the program has no ${missing.join(", ")} yet`);
    return null;
  }
  const { page, errors } = await openPage(program, "light", { tour, context });
  return { gen, user, home, program, page, errors, scenario };
}

/** From the device screen through the backup and the new-content summary to the chooser. */
async function backUpAndChoose(page) {
  await page.getByText("Device found").waitFor();
  await page.getByRole("button", { name: `Connect ${demo.name}` }).click();
  await page.getByRole("heading", { name: "New content found" }).waitFor({ timeout: 60_000 });
  await page.getByTestId("summary-new").waitFor({ timeout: 60_000 });
}

/** Records every value the run's overall bar shows. */
async function watchRunProgress(page) {
  await page.evaluate(() => {
    window.__qmRun = [];
    setInterval(() => {
      const v = document.querySelector('[data-testid="sync-overall"]')?.getAttribute("aria-valuenow");
      if (v !== null && v !== undefined && window.__qmRun.at(-1) !== Number(v)) window.__qmRun.push(Number(v));
    }, 50);
  });
}

const userState = async (user) => (await service.admin("GET", "state")).users?.[user.id] ?? {};

/** Picks every chat of the chooser's iMessage tab alone and starts the run. */
async function braidAllIMessages(page) {
  await page.getByRole("button", { name: "Choose What to Braid" }).click();
  await page.getByTestId("chat-table-imessage").getByTestId("chat-row").first().waitFor();
  await page.getByRole("checkbox", { name: "Select all chats" }).check();
  await page.locator('[data-tour="selective-braid"]').click();
  await page.getByRole("dialog").getByRole("button", { name: /^Braid \d+ selected/ }).click();
}

/** Picks every chat of the chooser's iMessage and WhatsApp tabs (or of those named) and starts the run. */
async function braidEverything(page, sources = ["imessage", "whatsapp"]) {
  await page.getByRole("button", { name: "Choose What to Braid" }).click();
  for (const source of sources) {
    if (source === "whatsapp") await page.getByRole("tab", { name: /WhatsApp/ }).click();
    await page.getByTestId(`chat-table-${source}`).getByTestId("chat-row").first().waitFor();
    await page.getByRole("checkbox", { name: "Select all chats" }).check();
  }
  await page.locator('[data-tour="selective-braid"]').click();
  await page.getByRole("dialog").getByRole("button", { name: /^Braid \d+ selected/ }).click();
  await page.getByRole("heading", { name: "Braiding your archive" }).waitFor();
}

describe("a sync run", () => {
  afterEach(() => service.admin("DELETE", "script"));

  it("walks from sign-in through a backup and a chosen sync to its results and the history", async (t) => {
    // The first look for phones answers late, so Discovery and its tour step can be seen.
    const ready = await readyToSync(t, "road", { commands: { list: [{ delaySec: 2.5 }, {}] } }, { tour: true });
    if (!ready) return;
    const { gen, user, program, page, errors } = ready;
    const ex = gen.expected;

    // A new account lands on Discovery, where the tour begins.
    await signIn(page, user.email, user.password);
    await page.getByRole("heading", { name: "Looking for devices" }).waitFor();
    await page.getByText("Plug your iPhone into this computer with a USB cable and unlock it.", { exact: false }).waitFor();
    await shootBoth(page, "tour");
    await page.getByRole("button", { name: "Skip tutorial" }).click();

    await backUpAndChoose(page);
    // New messages are counted as the chat lists count them (the generator's picker view).
    const listed = (chats) => chats.reduce((n, c) => n + c.messageCount, 0);
    await page.getByText(`${listed(ex.picker.imessage)} iMessage messages`, { exact: true }).waitFor();
    await page.getByText(`${listed(ex.whatsapp.picker)} WhatsApp messages`, { exact: true }).waitFor();
    await shootBoth(page, "new-content");
    await page.getByRole("button", { name: "Choose What to Braid" }).click();
    await page.getByRole("heading", { name: "Choose what to sync" }).waitFor();

    // iMessage: the group by its name and one chat by its number dialled with "00".
    const im = page.getByTestId("chat-table-imessage");
    await im.getByTestId("chat-row").first().waitFor();
    await shootBoth(page, "chooser-imessage");
    const group = ex.chats.find((c) => c.display_name);
    const foreign = ex.chats.find((c) => c.chat_identifier.startsWith("+44"));
    const search = page.getByPlaceholder("Search iMessage chats by name or number…");
    await search.fill(group.display_name);
    await page.getByRole("checkbox", { name: `Select ${group.display_name}` }).check();
    // The group's members, and what the status badges mean.
    await im.getByTestId("chat-row").filter({ hasText: group.display_name }).locator(".chip-button").first().click();
    const members = page.getByRole("dialog", { name: "Group members" });
    await members.getByRole("listitem").first().waitFor();
    await shootBoth(page, "group-members");
    await members.getByRole("button", { name: "Close" }).click();
    await members.waitFor({ state: "detached" });
    await im.getByRole("button", { name: "What the status means" }).click();
    await im.getByRole("note").filter({ hasText: "Fully braided" }).waitFor();
    await shootBoth(page, "status-legend");
    await im.getByRole("button", { name: "What the status means" }).click();
    await search.fill(`00${foreign.chat_identifier.slice(1)}`);
    await im.getByTestId("chat-row").first().getByRole("checkbox").check();
    await page.getByRole("button", { name: "Clear search" }).click();
    assert.equal(await im.locator('tr.row-picked').count(), 2);

    // WhatsApp: every chat.
    await page.getByRole("tab", { name: /WhatsApp/ }).click();
    await page.getByTestId("chat-table-whatsapp").getByTestId("chat-row").first().waitFor();
    await page.getByRole("checkbox", { name: "Select all chats" }).check();
    await shootBoth(page, "chooser-whatsapp");

    // Photos: one album's photos (its iCloud-only ones cannot be picked).
    await page.getByRole("tab", { name: /Photos/ }).click();
    await page.getByTestId("photos-tab").waitFor();
    // A top-level album holding an iCloud-only photo, which a backup cannot carry.
    const album = ex.photos.collections.find((c) => c.group === "albums" && !c.isFolder && c.parentId === null && c.unavailableAssetIds.length > 0);
    await page.getByRole("button", { name: `Open ${album.title}` }).waitFor();
    await shootBoth(page, "chooser-photos");
    // What the iCloud-only photos are, and how to bring them onto the phone.
    const icloudTip = page.getByRole("button", { name: "These photos live only in iCloud" });
    await icloudTip.click();
    await page.getByRole("note").filter({ hasText: "Choose Download and Keep Originals" }).waitFor();
    await shootBoth(page, "chooser-photos-icloud-tip");
    await icloudTip.click();
    await page.getByRole("button", { name: `Open ${album.title}` }).click();
    await page.getByTestId("album-view").waitFor();
    await shootBoth(page, "chooser-album");
    // One photo in the full-window viewer (its eye button shows on hover).
    await page.getByRole("button", { name: /^Preview / }).first().dispatchEvent("click");
    const viewer = page.locator('.viewer[role="dialog"]');
    await viewer.getByRole("button", { name: "Close preview" }).waitFor();
    await shootBoth(page, "photo-viewer");
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Select all" }).click();
    const photoIds = album.assetIds.filter((id) => !album.unavailableAssetIds.includes(id));

    const selection = page.getByTestId("selection-text");
    await page.waitForFunction(() => / photos? selected/.test(document.querySelector('[data-testid="selection-text"]')?.textContent ?? ""));
    assert.match(await selection.textContent(), new RegExp(`^2 iMessage · ${ex.whatsapp.sessions.length} WhatsApp · ${photoIds.length} photos selected · all time · ~`));
    const braid = page.locator('[data-tour="selective-braid"]');
    const picked = 2 + ex.whatsapp.sessions.length + photoIds.length;
    await page.getByRole("button", { name: `Braid ${picked} selected\u00a0→` }).first().waitFor();
    await braid.click();
    await page.getByRole("heading", { name: "Ready to braid" }).waitFor();
    await shootBoth(page, "confirm");
    await watchRunProgress(page);
    await page.getByRole("dialog").getByRole("button", { name: `Braid ${picked} selected\u00a0→` }).click();

    await page.getByRole("heading", { name: "Braiding your archive" }).waitFor();
    await shootBoth(page, "syncing");
    await page.getByRole("heading", { name: "Your data is safely braided" }).waitFor({ timeout: 120_000 });
    const seen = await page.evaluate(() => window.__qmRun);
    assert.ok(seen.some((v) => v > 0 && v < 100), `progress between 0 and 100 was shown (saw ${seen})`);
    assert.deepEqual([...seen].sort((a, b) => a - b), seen, `progress never went back (saw ${seen})`);
    await shootBoth(page, "stats");

    // What the statistics say is what the service holds: exactly the picked chats and photos.
    const state = await userState(user);
    const imChats = Object.keys(state.imessages?.chats ?? {}).sort();
    const storedIm = Object.values(state.imessages?.chats ?? {}).reduce((n, c) => n + c.messages.length, 0);
    // WhatsApp counts the messages with visible text: a file sent without a caption is
    // stored but not counted.
    const visible = (m) => /[^\s\ufffc]/u.test(m.content ?? "");
    const storedWa = Object.values(state.whatsapp?.chats ?? {}).reduce((n, c) => n + c.messages.filter(visible).length, 0);
    assert.equal(imChats.length, 2, `two iMessage chats stored (${imChats})`);
    assert.equal(Object.keys(state.whatsapp?.chats ?? {}).length, ex.whatsapp.sessions.length);
    assert.deepEqual([...(state.gallery?.asset_ids ?? [])].sort(), [...photoIds].sort(), "exactly the album's photos");
    const figure = async (source, label) => {
      const card = page.getByTestId(`stats-card-${source}`).locator(".figure", { has: page.getByText(label, { exact: true }) });
      return Number((await card.locator(".figure-value").textContent()).replace(/,/g, ""));
    };
    assert.equal(await figure("imessage", "Messages"), storedIm);
    assert.equal(await figure("whatsapp", "Messages"), storedWa);
    assert.equal(await figure("gallery", "Photos synced"), photoIds.length);

    // The chooser shows those chats fully braided, with this run in their upload history.
    await page.getByRole("button", { name: "View Chats" }).click();
    await page.getByRole("heading", { name: /New content found|Choose what to sync/ }).waitFor();
    if (await page.getByRole("button", { name: /Choose What to Braid|Review Available Threads/ }).isVisible()) await page.getByRole("button", { name: /Choose What to Braid|Review Available Threads/ }).click();
    await search.fill(group.display_name);
    const row = im.getByTestId("chat-row").first();
    await row.getByText("Fully braided").waitFor();
    await row.getByRole("button", { name: /View/ }).click();
    await page.getByRole("heading", { name: `Upload history · ${group.display_name}` }).waitFor();
    await shootBoth(page, "upload-history");
    await page.keyboard.press("Escape");

    // The history lists the run and its details; signing in again lands there.
    await page.locator('[data-tour="nav-history"]').click();
    await page.getByRole("heading", { name: "Every thread, accounted for." }).waitFor();
    await page.getByText("1 run braided so far.").waitFor();
    await shootBoth(page, "history");
    await page.getByRole("button", { name: "View details" }).click();
    await page.getByRole("heading", { name: "This sync" }).waitFor();
    await page.getByText("✓ Completed").waitFor();
    await shootBoth(page, "run-details");
    assert.equal((await program.call("list_sync_runs", { limit: 50 })).body.length, 1);

    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await page.getByText("Welcome back").waitFor();
    await signIn(page, user.email, user.password);
    await page.getByRole("heading", { name: "Every thread, accounted for." }).waitFor();
    // The tour is for a new account only: the phone screen, where it began, stays clear.
    await page.locator('[data-tour="nav-devices"]').click();
    await page.getByText("Device found").waitFor();
    await page.getByText(demo.name).first().waitFor();
    assert.equal(await page.getByRole("dialog", { name: "Tour" }).count(), 0, "no tour for an account with runs");
    assert.deepEqual(errors, []);
  });

  it("Stop sync ends the run, returns to the device and the history says it was cancelled", async (t) => {
    const ready = await readyToSync(t, "stop");
    if (!ready) return;
    const { user, page, errors, program } = ready;
    // Hold the first message upload so the run is surely in flight when it is stopped.
    await service.admin("POST", "script", { endpoint: "imessages/store", responses: [{ hold: "stop-test" }] });
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await braidEverything(page);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("heading", { name: "Stop this sync? What’s uploaded is kept." }).waitFor();
    await shootBoth(page, "stop-confirm");
    await page.getByRole("button", { name: "Stop sync" }).click();
    await page.getByText("Cancelling sync…").waitFor();
    await service.admin("POST", "gates/stop-test/open").catch(() => undefined);
    await page.getByRole("heading", { name: "Device found" }).waitFor();
    // The device screen is back as soon as the run stops; its record is written when the
    // run has wound down, and the history reads the runs once per visit.
    await until("the stopped run's record", async () => (await listedRuns(program)).length === 1);
    await page.locator('[data-tour="nav-history"]').click();
    await page.getByRole("button", { name: "View details" }).click();
    await page.getByText("iMessage: Cancelled — nothing more was uploaded.").waitFor();
    await shootBoth(page, "run-details-cancelled");
    // No run of photos: that filter says so; the run opens in a dialog from the timeline.
    await page.getByRole("button", { name: "Back to history" }).last().click();
    await page.getByRole("group", { name: "Filter runs" }).getByRole("button", { name: "Photos 0" }).click();
    await page.getByText("Nothing from Photos has been braided yet.").waitFor();
    await shootBoth(page, "history-filter-empty");
    await page.getByRole("group", { name: "Filter runs" }).getByRole("button", { name: "All 1" }).click();
    await page.getByTestId("timeline").getByRole("button").first().click();
    const dialog = page.getByRole("dialog", { name: "Run details" });
    await dialog.getByText("iMessage: Cancelled — nothing more was uploaded.").waitFor();
    await shootBoth(page, "run-details-dialog");
    await dialog.getByRole("button", { name: "‹ Back to run list" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
  });

  it("a store failure of the service shows its friendly text and counts down to the chooser", async (t) => {
    const ready = await readyToSync(t, "fivexx", {}, { context: await contextWithClock() });
    if (!ready) return;
    const { user, page, errors } = ready;
    await service.admin("POST", "script", { endpoint: "imessages/store", responses: [{ status: 503, body: { detail: "busy" }, times: -1 }] });
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await braidEverything(page);
    // The page's time stands still from here (the run goes on in the program); each second
    // of the countdown is moved by hand.
    await pauseClock(page);
    await page.getByText("iMessage hit a snag with Harborvale", { exact: false }).or(page.getByText("Harborvale needs a moment")).first().waitFor({ timeout: 120_000 });
    const countdown = page.getByTestId("sync-countdown");
    const left = async () => Number(/in (\d+) seconds?…$/.exec(await countdown.textContent())?.[1]);
    await page.getByText(/^Returning to chat picker in \d+ seconds?…$/).waitFor();
    await shootBoth(page, "sync-server-failure");
    assert.ok(!(await page.content()).includes("503"), "no status code reaches the person");
    const n = await left();
    assert.equal(n, 11, "the countdown starts at 11 s");
    const shows = (k) => page.getByText(`Returning to chat picker in ${k} second${k === 1 ? "" : "s"}…`, { exact: true }).waitFor();
    await page.clock.runFor(1000);
    await shows(n - 1);
    await page.clock.runFor((n - 2) * 1000);
    await shows(1);
    assert.equal(await page.getByRole("heading", { name: "Choose what to sync" }).count(), 0, "still counting down");
    // The last second ends on the chooser.
    await page.clock.runFor(1000);
    await page.getByRole("heading", { name: "Choose what to sync" }).waitFor();

    // Three days on, the same backup is shown as three days old, with a way to take a new one.
    await page.clock.setSystemTime((await page.evaluate(() => Date.now())) + 3 * 86_400_000);
    await page.getByRole("tab", { name: /WhatsApp/ }).click();
    await page.getByRole("note").filter({ hasText: /^Backup from .+ \(3 days old\)/ }).waitFor();
    await page.getByRole("button", { name: "Connect iPhone to Update" }).waitFor();
    await shootBoth(page, "chooser-backup-age");
    assert.deepEqual(errors, []);
  });
});

describe("a source the service refuses outright", () => {
  afterEach(() => service.admin("DELETE", "script"));

  it("shows which source did not finish, and Try failed again runs that source alone to the statistics", async (t) => {
    const ready = await readyToSync(t, "refused", {}, { context: await contextWithClock() });
    if (!ready) return;
    const { user, page, errors } = ready;
    // The service refuses every iMessage batch as invalid: neither a network nor a server
    // trouble, so the run ends with that source failed and WhatsApp done.
    await service.admin("POST", "script", { endpoint: "imessages/store", responses: [{ status: 422, body: { detail: "invalid batch" }, times: -1 }] });
    const runs = recordCalls(page, "sync_all_sources");
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await braidEverything(page);
    // The page's time stands still: the countdown back to the chooser waits for the test.
    await pauseClock(page);
    const failed = page.getByTestId("sync-view-failed");
    await failed.getByRole("heading", { name: "Part of your sync didn’t finish" }).waitFor({ timeout: 120_000 });
    await failed.getByText(/^iMessage — /).waitFor();
    assert.equal(await failed.getByText(/^WhatsApp — /).count(), 0, "WhatsApp finished");
    await page.getByText(/^Returning to chat picker in \d+ seconds?…$/).waitFor();
    await shootBoth(page, "sync-failed");

    await service.admin("DELETE", "script");
    await page.getByRole("button", { name: "Try failed again" }).click();
    await statisticsOfTheNextRun(page);
    assert.equal(runs.length, 2, "one run, then one more");
    const [first, again] = runs.map((r) => r.selection);
    assert.deepEqual([first.imessage, first.whatsapp], [true, true]);
    assert.deepEqual([again.imessage, again.whatsapp, again.gallery], [true, false, false], "only the failed source again");
    assert.deepEqual(again.imessageChatIds, first.imessageChatIds);
    assert.ok(Object.keys((await userState(user)).imessages?.chats ?? {}).length > 0, "the iMessage chats reached the service");
    assert.deepEqual(errors, []);
  });
});

describe("a WhatsApp store whose answers are lost after the service stored the messages", () => {
  afterEach(() => service.admin("DELETE", "faults"));

  it("Try again sends the files the service lacks before the statistics say all is set", async (t) => {
    const ready = await readyToSync(t, "wa-lost", {}, { context: await contextWithClock() });
    if (!ready) return;
    const { gen, user, page, errors } = ready;
    const files = gen.expected.whatsapp.upload.flatMap((c) => c.messages.filter((m) => m.filename !== null).map((m) => `${c.chat_id} ${m.message_id}`));
    assert.ok(files.length > 0, "the backup's WhatsApp chats hold files");
    // Every store is handled, then its answer is lost as a server failure.
    await service.admin("POST", "faults", { seed: 7, rates: { "5xx": 1.0 }, endpoints: ["whatsapp/store"], after: 1.0 });
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await braidEverything(page, ["whatsapp"]);
    // The page's time stands still: the countdown back to the chooser waits for the test.
    await pauseClock(page);
    await page.getByText("WhatsApp hit a snag with Harborvale").waitFor({ timeout: 120_000 });
    const held = async () => {
      const got = (await userState(user)).received?.whatsapp?.media ?? {};
      return files.filter((f) => {
        const [jid, id] = f.split(" ");
        return (got[jid]?.[id] ?? 0) > 0;
      }).length;
    };
    assert.ok(Object.keys((await userState(user)).received?.whatsapp?.messages ?? {}).length > 0, "the service stored the messages");
    assert.equal(await held(), 0, "no file went up with them");

    await service.admin("DELETE", "faults");
    await page.getByRole("button", { name: "Try again" }).click();
    await statisticsOfTheNextRun(page);
    await page.getByText("Archive complete").first().waitFor();
    assert.equal(await held(), files.length, "every file the service lacked went up before the run said all is set");
    assert.deepEqual(errors, []);
  });
});

describe("a program without a window", () => {
  it("tells why the buttons that need a dialog cannot open one, and what works instead", async () => {
    const user = await seedUser();
    const home = await newHome("no-window");
    // No phone: the search stays on Discovery, where Use existing backup is offered.
    const scenario = join(home.dir, "scenario.json");
    await writeFile(scenario, JSON.stringify({ ...JSON.parse(await readFile(DEMO_SCENARIO, "utf8")), devices: [] }));
    const program = await launch({ home, scenario });
    const { page, errors } = await openPage(program);
    await signInToDevices(page, user.email, user.password);
    await page.getByText("Looking for devices").waitFor();
    const why = "Quillmark is running without its own window here, so it can’t open a dialog.";

    await page.getByRole("button", { name: "Use existing backup" }).click();
    await page.getByText(`${why} Move the backup’s folder into your backup folder`, { exact: false }).waitFor();

    await page.locator('[data-tour="nav-settings"]').click();
    await page.getByRole("button", { name: "Change…" }).waitFor();
    const folder = (await program.call("get_backup_dir")).body;
    await page.getByRole("button", { name: "Change…" }).click();
    await page.getByText(`${why} To choose another folder`, { exact: false }).waitFor();
    assert.equal((await program.call("get_backup_dir")).body, folder, "the folder stays as it was");
    await page.getByRole("button", { name: "Export logs" }).click();
    await page.getByText(`${why} To export your logs`, { exact: false }).waitFor();
    assert.deepEqual(errors, []);
  });
});

/** Moves the page's stopped clock a second at a time until the statistics of the run just started show. */
async function statisticsOfTheNextRun(page) {
  const stats = page.getByRole("heading", { name: "Your data is safely braided" });
  await until(
    "the statistics of the second run",
    async () => {
      await page.clock.runFor(1000);
      return (await stats.count()) > 0;
    },
    120_000,
  );
}

/** The bodies of the page's bridge calls of `command`, as they are sent. */
function recordCalls(page, command) {
  const bodies = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === `/ipc/${command}`) bodies.push(JSON.parse(r.postData() ?? "{}"));
  });
  return bodies;
}

/** Picks a day in the custom range's calendar behind the button named `which`. */
async function pickDay(page, which, year, month, day) {
  await page.getByRole("button", { name: which }).click();
  const calendar = page.getByRole("dialog", { name: "Choose a date" });
  await calendar.getByLabel("Year").selectOption(String(year));
  await calendar.getByLabel("Month").selectOption(String(month - 1));
  await calendar.getByRole("button", { name: String(day), exact: true }).click();
  await calendar.waitFor({ state: "detached" });
}

/** A complete coverage range of the service for one iMessage chat. */
const completeRange = (chatRef, targetFrom, targetTo) => ({
  chatRef,
  targetFrom,
  targetTo,
  coveredFrom: null,
  coveredThrough: null,
  firstMsgId: null,
  lastMsgId: null,
  status: "complete",
});

describe("a sync of one chat over a custom range", () => {
  afterEach(() => service.admin("DELETE", "script"));

  it("starts nothing when the service already covers the range, and sends only the gaps when it covers the middle", async (t) => {
    const ready = await readyToSync(t, "covered");
    if (!ready) return;
    const { gen, user, page, errors } = ready;
    // Every message of the generated backup is from the evening of 2023-01-01 (UTC).
    const chats = gen.expected.picker.imessage;
    const whole = chats.find((c) => c.displayName === "Bob");
    const middle = chats.find((c) => c.displayName === "Alice Smith");
    await service.admin("POST", "script", {
      endpoint: "imessages/sync-state",
      method: "GET",
      responses: [
        {
          status: 200,
          body: {
            checkpoints: [],
            ranges: [
              completeRange(whole.chatId, "2022-12-01T00:00:00+01:00", "2023-02-01T00:00:00+01:00"),
              completeRange(middle.chatId, "2022-12-28T00:00:00+01:00", "2023-01-05T00:00:00+01:00"),
            ],
          },
          times: -1,
        },
      ],
    });
    // The service's answer on the photos already stored waits at a gate, so the summary
    // is seen still counting.
    await service.admin("POST", "script", { endpoint: "gallery/sync-state", method: "GET", responses: [{ hold: "summary-count" }] });
    const runs = recordCalls(page, "sync_all_sources");
    // The page's calls for the chat lists wait until the test lets them go on, or fail.
    const listCalls = ["**/ipc/list_backup_chat_names", "**/ipc/list_backup_chats"];
    const holdLists = async (answer = (route) => route.continue(), times = undefined) => {
      let go;
      const gate = new Promise((r) => (go = r));
      const handler = async (route) => {
        await gate;
        await answer(route);
      };
      await Promise.all(listCalls.map((call) => page.route(call, handler, times ? { times } : undefined)));
      return async () => {
        go();
        for (const call of listCalls) await page.unroute(call, handler);
      };
    };
    const listsFail = await holdLists((route) => route.abort(), 1);
    await signInToDevices(page, user.email, user.password);
    await page.getByText("Device found").waitFor();
    await page.getByRole("button", { name: `Connect ${demo.name}` }).click();
    await page.getByTestId("summary-counting").waitFor({ timeout: 60_000 });
    await until("the held photo state", async () => (await service.requests("gallery/sync-state")).some((q) => q.scripted?.hold === "summary-count"));
    await page.getByText(/^(READING YOUR BACKUP|COUNTING NEW MESSAGES|CHECKING YOUR PHOTOS)…$/).waitFor();
    await shootBoth(page, "new-content-counting");
    await service.admin("POST", "gates/summary-count/open");
    await page.getByTestId("summary-new").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: /Choose What to Braid|Review Available Threads/ }).click();
    await page.getByRole("heading", { name: "Choose what to sync" }).waitFor();
    // The chooser's first lists answer late, then fail.
    await page.getByText(/^(LOADING CONVERSATIONS|READING YOUR BACKUP|COUNTING MESSAGES)…$/).waitFor();
    await shootBoth(page, "chooser-loading");
    await listsFail();
    await page.getByText("Could not load conversations. Check the backup path and try again.").waitFor();
    await shootBoth(page, "chooser-list-failed");
    // The lists of a custom range wait while the range is scanned; a new range lists again.
    const scan = await holdLists();
    await page.getByRole("button", { name: "Custom", exact: true }).click();
    await pickDay(page, "From date", 2022, 12, 25);
    await page.getByText("Scanning iMessage and WhatsApp for messages in this range. Large backups can take a moment.").waitFor();
    await page.getByText(/^(FILTERING .+|SCANNING IMESSAGE|SCANNING WHATSAPP)…$/).waitFor();
    await shootBoth(page, "chooser-scanning");
    await scan();
    await pickDay(page, "To date", 2023, 1, 10);
    const im = page.getByTestId("chat-table-imessage");
    await im.getByTestId("chat-row").first().waitFor();
    const braid = async () => {
      await page.locator('[data-tour="selective-braid"]').click();
      await page.getByRole("dialog").getByRole("button", { name: /^Braid 1 selected/ }).click();
    };

    // The whole range is covered: a toast, and no run.
    await page.getByRole("checkbox", { name: `Select ${whole.displayName}`, exact: true }).check();
    await braid();
    await page.getByText("That period is already synced for this chat.").waitFor();
    await page.getByRole("heading", { name: "Choose what to sync" }).waitFor();
    assert.deepEqual(runs, [], "nothing was asked to sync");

    // Covered in the middle: the calendar greys the covered days, and one run goes out
    // per gap, each over that gap alone.
    await page.getByRole("checkbox", { name: `Deselect ${whole.displayName}`, exact: true }).uncheck();
    await page.getByRole("checkbox", { name: `Select ${middle.displayName}`, exact: true }).check();
    await page.getByRole("button", { name: "To date" }).click();
    const calendar = page.getByRole("dialog", { name: "Choose a date" });
    await calendar.getByLabel("Year").selectOption("2023");
    await calendar.getByLabel("Month").selectOption("0");
    assert.equal(await calendar.getByRole("button", { name: "4", exact: true }).getAttribute("title"), "Already synced");
    assert.equal(await calendar.getByRole("button", { name: "5", exact: true }).getAttribute("title"), null);
    await shootBoth(page, "calendar-synced-days");
    await page.keyboard.press("Escape");
    await calendar.waitFor({ state: "detached" });
    await braid();
    await page.getByRole("heading", { name: "Your data is safely braided" }).waitFor({ timeout: 120_000 });
    assert.deepEqual(
      runs.map((r) => [r.selection.imessageChatIds, r.selection.fromDate, r.selection.toDate]),
      [
        [[middle.chatId], "2022-12-24T23:00:00.000Z", "2022-12-27T23:00:00.000Z"],
        [[middle.chatId], "2023-01-04T23:00:00.000Z", "2023-01-10T23:00:00.000Z"],
      ],
    );
    assert.deepEqual(errors, []);
  });
});

describe("a backup that lost files on the way", () => {
  it("the chooser marks it partial with the share of its files it holds", async (t) => {
    // The phone reports the backup complete, yet its camera roll never reached the disk.
    const ready = await readyToSync(t, "partial", { missingFiles: ["Media/DCIM/*"] });
    if (!ready) return;
    const { user, program, page, errors } = ready;
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await page.getByRole("button", { name: "Choose What to Braid" }).click();
    await page.getByTestId("chat-table-imessage").getByTestId("chat-row").first().waitFor();
    // The share the page shows, counted here from the written folder: the first 400 files
    // its Manifest.db lists, by file id, and how many of them are on disk.
    const backupPath = (await program.call("list_existing_backups")).body[0].backupPath;
    const counted = spawnSync(
      "python3",
      [
        "-c",
        "import os, sqlite3, sys\n" +
          "root = sys.argv[1]\n" +
          "ids = [r[0] for r in sqlite3.connect(os.path.join(root, 'Manifest.db')).execute('SELECT fileID FROM Files WHERE flags = 1 ORDER BY fileID LIMIT 400')]\n" +
          "print(sum(os.path.isfile(os.path.join(root, i[:2], i)) for i in ids), len(ids))",
        backupPath,
      ],
      { encoding: "utf8" },
    );
    assert.equal(counted.status, 0, counted.stderr);
    const [present, sampled] = counted.stdout.trim().split(" ").map(Number);
    assert.ok(present < sampled, "the backup lacks some of the files it lists");
    const chip = page.getByText(`Partial backup (~${Math.round((100 * present) / sampled)}%) — re-take for everything`, { exact: true });
    await chip.waitFor();
    await shootBoth(page, "chooser-partial-backup");
    assert.deepEqual(errors, []);
  });
});

describe("the chooser while the service is failing", () => {
  afterEach(() => service.admin("DELETE", "script"));

  it("asks for the account and the service's chat state again every 15 s until they answer, on the page's clock", async (t) => {
    const ready = await readyToSync(t, "retry15", {}, { context: await contextWithClock() });
    if (!ready) return;
    const { user, page, errors } = ready;
    await signInToDevices(page, user.email, user.password);
    await page.getByText("Device found").waitFor();
    // From here the service fails the profile and the iMessage chat state.
    const busy = { status: 503, body: { detail: "busy" }, times: -1 };
    await service.admin("POST", "script", { endpoint: "users/profile", responses: [busy] });
    await service.admin("POST", "script", { endpoint: "imessages/sync-state", method: "GET", responses: [busy] });
    await page.getByRole("button", { name: `Connect ${demo.name}` }).click();
    await page.getByRole("heading", { name: "New content found" }).waitFor({ timeout: 60_000 });
    await page.getByRole("heading", { name: "Couldn’t check what’s new right now" }).waitFor({ timeout: 60_000 });
    await shootBoth(page, "new-content-unknown");
    await page.getByRole("button", { name: "Review Available Threads" }).click();
    const banner = page.getByText("We couldn't load your account info");
    await banner.waitFor();
    await page.getByTestId("chat-table-imessage").getByTestId("chat-row").first().waitFor();
    await shootBoth(page, "chooser-profile-failed");

    // Each call of the two commands the page starts, and how many are still unanswered.
    const watched = ["get_user_profile", "get_server_chat_sync_state"];
    await page.evaluate((names) => {
      window.__qmCalls = Object.fromEntries(names.map((n) => [n, 0]));
      window.__qmPending = 0;
      const real = window.fetch;
      window.fetch = function (input, init) {
        const name = /\/ipc\/([a-z_]+)$/.exec(String(input))?.[1];
        if (!(name in window.__qmCalls)) return real.call(this, input, init);
        window.__qmCalls[name] += 1;
        window.__qmPending += 1;
        return real.call(this, input, init).finally(() => (window.__qmPending -= 1));
      };
    }, watched);
    await pauseClock(page);
    const settled = () => until("the page's calls to be answered", () => page.evaluate(() => window.__qmPending === 0));
    const calls = () => page.evaluate(() => ({ ...window.__qmCalls }));
    // Moves the clock a second at a time and notes the second at which each command
    // went out again, until each has gone out `times` times.
    const retriesOver = async (seconds, times) => {
      const at = Object.fromEntries(watched.map((n) => [n, []]));
      await settled();
      let before = await calls();
      for (let s = 1; s <= seconds && watched.some((n) => at[n].length < times); s++) {
        await page.clock.runFor(1000);
        await settled();
        const now = await calls();
        for (const n of watched) if (now[n] > before[n]) at[n].push(s);
        before = now;
      }
      return at;
    };
    // Still failing: each goes out once every 15 s, never in between.
    const failing = await retriesOver(40, 2);
    for (const n of watched) {
      assert.equal(failing[n].length, 2, `${n} was asked again twice within 40 s (${failing[n]})`);
      assert.equal(failing[n][1] - failing[n][0], 15, `${n} again after 15 s (${failing[n]})`);
    }
    await banner.waitFor();

    // The service answers again: the next round finds the account and the chat state,
    // the banner goes, and nothing more is asked for.
    await service.admin("DELETE", "script");
    const recovered = await retriesOver(16, 1);
    for (const n of watched) assert.equal(recovered[n].length, 1, `${n} asked once more (${recovered[n]})`);
    await banner.waitFor({ state: "detached" });
    const quiet = await retriesOver(30, 1);
    for (const n of watched) assert.deepEqual(quiet[n], [], `${n} no longer repeated`);
    assert.deepEqual(errors, []);
  });
});

/** Polls `check` until it answers true; fails after `ms`. */
async function until(what, check, ms = 60_000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("a media answer no reader decodes", () => {
  afterEach(() => service.admin("DELETE", "script"));

  it("leaves the signed links it holds, and the photos' places, out of the logs, the export and the window", async (t) => {
    const ready = await readyToSync(t, "undecodable");
    if (!ready) return;
    const { gen, user, program, home } = ready;
    // The service stores the first batch and answers it with every "/" written "\/"
    // and its last character cut off; the privacy sweep after the run looks for the
    // signatures of those links (and of every other answered link) everywhere.
    await service.admin("POST", "script", { endpoint: "imessages/media_upload", responses: [{ action: "undecodable" }] });
    assert.equal((await program.call("login", { email: user.email, password: user.password })).status, 200);
    const r = await program.call("sync_all_sources", {
      backupPath: gen.folder,
      selection: { imessage: true, whatsapp: true, gallery: true },
      mode: "forward",
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const undecodable = (await service.requests("imessages/media_upload")).find((q) => q.scripted?.action === "undecodable");
    if (!undecodable) {
      const logs = join(home.config, "Quillmark", "logs");
      let text = "";
      for (const f of await readdir(logs)) text += await readFile(join(logs, f), "utf8");
      console.error(text.split("\n").filter((l) => /attachment|iMessage|imsg|media/i.test(l)).join("\n"));
    }
    assert.ok(undecodable, `a media batch got the undecodable answer: ${JSON.stringify(r.body.imessage)}`);
    const links = (await service.admin("GET", `links?user_id=${encodeURIComponent(user.id)}`)).links;
    assert.ok(links.some((l) => l.seq === undecodable.seq), "the undecodable answer held signed links");
    assert.equal(r.body.gallery.success, true, JSON.stringify(r.body.gallery));
    assert.ok(r.body.gallery.mediaUploaded > 0, "photos with planted places went up");
  });
});

describe("a sync that loses the network", () => {
  afterEach(() => service.admin("DELETE", "script"));

  it("a dropped media batch shows the connection lost, probes until the service answers, then resumes to a finished run with everything stored once", async (t) => {
    const ready = await readyToSync(t, "netlost", {}, { context: await contextWithClock() });
    if (!ready) return;
    const { gen, user, page, errors } = ready;
    // Every media batch is dropped once a gate opens: the HTTP client sends a request
    // again by itself when a reused connection dies, so one drop alone may not reach
    // the run. The probe's first call waits at a gate of its own, so its failures are
    // set up before the probing starts.
    await service.admin("POST", "script", { endpoint: "imessages/media_upload", responses: [{ hold: "media", action: "drop", times: -1 }] });
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await braidAllIMessages(page);
    await page.getByRole("heading", { name: "Braiding your archive" }).waitFor();
    // The page's time stands still from here: each probe goes out when the test moves the
    // clock on, never while the test is still setting up the service's answers.
    await pauseClock(page);
    await until("the held media batch", async () => (await service.requests("imessages/media_upload")).length >= 1);
    // The run has its profile; nothing but the sync screen's probe asks for it from here on.
    const probesBefore = (await service.requests("users/profile")).length;
    await service.admin("POST", "script", { endpoint: "users/profile", responses: [{ hold: "probe", action: "drop" }] });
    await service.admin("POST", "gates/media/open");
    // A failed media batch stops the run with "network-lost": the lost-connection view,
    // not the network-failure view of a finished run.
    await page.getByTestId("sync-view-network").getByRole("heading", { name: "Connection lost" }).waitFor();
    assert.equal(await page.getByTestId("sync-view-dropped").count(), 0);
    // The first probe goes out at once, once the run's answer is in too.
    await until("the first probe", async () => {
      await page.clock.runFor(1);
      return (await service.requests("users/profile")).length > probesBefore;
    });
    // The connection is back for media; the held probe is dropped, and so is the next one
    // (the HTTP client's own resend of the first or the probe 8 s later); then one reaches
    // the service and resumes the run, which ends on the statistics.
    await service.admin("DELETE", "script");
    await service.admin("POST", "script", { endpoint: "users/profile", responses: [{ action: "drop" }] });
    await shootBoth(page, "sync-network-lost");
    assert.equal((await service.requests("users/profile")).length, probesBefore + 1, "no probe before the next 8 s");
    await service.admin("POST", "gates/probe/open");
    const stats = page.getByRole("heading", { name: "Your data is safely braided" });
    await until(
      "the resumed run's statistics",
      async () => {
        await page.clock.runFor(1000);
        return (await stats.count()) > 0;
      },
      120_000,
    );
    const probes = (await service.requests("users/profile")).slice(probesBefore);
    assert.ok(probes.length >= 3, `the probe asked until the service answered (${probes.length} probes)`);

    // Every message and file reached the service once, the dropped batch included.
    const received = (await userState(user)).received?.imessages ?? {};
    const messageCounts = Object.values(received.messages ?? {}).flatMap((c) => Object.values(c));
    const mediaCounts = Object.values(received.media ?? {});
    assert.equal(messageCounts.length, gen.expected.counts.messages, "every message arrived");
    assert.equal(mediaCounts.length, gen.expected.counts.attachments_uploadable, "every file arrived");
    assert.ok([...messageCounts, ...mediaCounts].every((n) => n === 1), `each arrived once (${JSON.stringify(received)})`);
    assert.deepEqual(errors, []);
  });
});

describe("a sync that does not run to its end", () => {
  afterEach(() => service.admin("DELETE", "script"));

  /** From the summary or the chooser, picks every iMessage chat and confirms. */
  async function braidAllMessages(page) {
    const choose = page.getByRole("button", { name: /Choose What to Braid|Review Available Threads/ });
    await choose.or(page.getByRole("heading", { name: "Choose what to sync" })).first().waitFor();
    if (await choose.isVisible()) await choose.click();
    await page.getByTestId("chat-table-imessage").getByTestId("chat-row").first().waitFor();
    await page.getByRole("checkbox", { name: "Select all chats" }).check();
    await page.locator('[data-tour="selective-braid"]').click();
    await page.getByRole("dialog").getByRole("button", { name: /^Braid \d+ selected/ }).click();
  }
  const held = (endpoint, gate) => until(`the upload held at ${gate}`, async () => (await service.requests(endpoint)).some((q) => q.scripted?.hold === gate));

  it("waits for a run still going, then shows a run stopped elsewhere, a start that never reached the program and a dropped account check", async (t) => {
    const ready = await readyToSync(t, "unfinished", {}, { context: await contextWithClock() });
    if (!ready) return;
    const { user, program, page, errors } = ready;
    // The first run's messages wait at a gate.
    await service.admin("POST", "script", { endpoint: "imessages/store", responses: [{ hold: "first" }] });
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await braidAllMessages(page);
    await page.getByRole("heading", { name: "Braiding your archive" }).waitFor();
    await held("imessages/store", "first");

    // Stopped, the run still finishes its upload; a new sync asked for meanwhile waits for it.
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Stop sync" }).click();
    await backUpAndChoose(page);
    await braidAllMessages(page);
    const stopping = page.getByTestId("sync-view-stopping");
    await stopping.getByRole("heading", { name: "Stopping the previous sync…" }).waitFor();
    await page.getByRole("heading", { name: "One moment" }).waitFor();
    await shootBoth(page, "sync-stopping");
    // The next run's look at the account waits at a gate of its own.
    await service.admin("POST", "script", { endpoint: "users/profile", responses: [{ hold: "second" }] });
    await service.admin("POST", "gates/first/open");
    await page.getByRole("heading", { name: "Braiding your archive" }).waitFor();
    await held("users/profile", "second");

    // The page's time stands still from here: the countdowns back to the chooser wait.
    await pauseClock(page);
    // Stopped by the program's own cancel, not by this page's Stop button.
    assert.equal((await program.call("cancel_sync")).body, true);
    await service.admin("POST", "gates/second/open");
    await page.getByTestId("sync-view-cancelled").getByRole("heading", { name: "Sync cancelled — your progress is safe" }).waitFor({ timeout: 60_000 });
    await page.getByRole("heading", { name: "Sync cancelled", exact: true }).waitFor();
    await shootBoth(page, "sync-cancelled");

    // The call that starts the run again never reaches the program.
    await page.route("**/ipc/sync_all_sources", (route) => route.abort(), { times: 1 });
    await page.getByRole("button", { name: "Start again" }).click();
    await page.getByTestId("sync-view-rejected").getByRole("heading", { name: "We couldn't start the sync" }).waitFor();
    await page.getByRole("heading", { name: "Sync didn't start" }).waitFor();
    await shootBoth(page, "sync-not-started");

    // The run's account check is answered with a server failure: no source could start.
    await service.admin("POST", "script", { endpoint: "users/profile", responses: [{ status: 503, body: { detail: "busy" }, times: -1 }] });
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByTestId("sync-view-dropped").getByRole("heading", { name: "Oops! We dropped a stitch!" }).waitFor({ timeout: 120_000 });
    await shootBoth(page, "sync-dropped");

    // The service answers again: the page's probe finds it and the run goes ahead to the end.
    await service.admin("DELETE", "script");
    const stats = page.getByRole("heading", { name: "Your data is safely braided" });
    await until(
      "the statistics after the service answered again",
      async () => {
        await page.clock.runFor(1000);
        return (await stats.count()) > 0;
      },
      120_000,
    );
    assert.ok(Object.keys((await userState(user)).imessages?.chats ?? {}).length > 0, "the iMessage chats reached the service");
    assert.deepEqual(errors, []);
  });
});

// ---- runs that end early --------------------------------------------------------

/** From the summary or the chooser, picks every chat of both tabs and every photo of the library. */
async function pickEverything(page, { photos = true } = {}) {
  const choose = page.getByRole("button", { name: /Choose What to Braid|Review Available Threads/ });
  await choose.or(page.getByRole("heading", { name: "Choose what to sync" })).first().waitFor();
  if (await choose.isVisible()) await choose.click();
  await page.getByTestId("chat-table-imessage").getByTestId("chat-row").first().waitFor();
  await page.getByRole("checkbox", { name: "Select all chats" }).check();
  await page.getByRole("tab", { name: /WhatsApp/ }).click();
  await page.getByTestId("chat-table-whatsapp").getByTestId("chat-row").first().waitFor();
  await page.getByRole("checkbox", { name: "Select all chats" }).check();
  if (!photos) return;
  await page.getByRole("tab", { name: /Photos/ }).click();
  await page.getByRole("button", { name: "Open All Photos" }).click();
  await page.getByTestId("album-view").waitFor();
  await page.getByRole("button", { name: "Select all" }).click();
}

/** Confirms what is picked and waits for the run to begin. */
async function braidPicked(page) {
  await page.locator('[data-tour="selective-braid"]').click();
  await page.getByRole("dialog").getByRole("button", { name: /^Braid \d+ selected/ }).click();
  await page.getByRole("heading", { name: "Braiding your archive" }).waitFor();
}

const heldAt = (endpoint, gate) => until(`the request held at ${gate}`, async () => (await service.requests(endpoint)).some((q) => q.scripted?.hold === gate));
/** What the service holds for the account, by key alone. */
const holdings = async (user) => (await service.admin("GET", "holdings")).users?.[user.id] ?? {};
const heldMessages = (h, source) => Object.values(h[source]?.chats ?? {}).reduce((n, ids) => n + ids.length, 0);
const sourceOf = (run, name) => run.sources.find((s) => s.source === name);
const mediaOf = (src) => src.mediaUploaded ?? src.mediaNew ?? 0;
/** The account's runs as the program lists them (the outbox merged with the service's copy). */
const listedRuns = async (program) => (await program.call("list_sync_runs", { limit: 50 })).body;

describe("a run that ends early", () => {
  afterEach(async () => {
    await service.admin("DELETE", "script");
    await service.admin("DELETE", "faults");
  });

  // A run leaves a record under its account whatever ends it, counting what the service
  // acknowledged; the program quitting is not a start that never happened; and the next
  // run sends nothing the service holds.
  for (const ending of [
    { name: "quit", signal: "SIGTERM" },
    { name: "killed", signal: "SIGKILL" },
  ]) {
    it(`a run the program is ${ending.name} during keeps its record, and the next run sends only what the service lacks`, async (t) => {
      // More photos on the phone than two batches of ten.
      const ready = await readyToSync(t, `end-${ending.name}`, {}, { genArgs: ["--photos-count", "44"] });
      if (!ready) return;
      const { user, home, program, page, scenario } = ready;
      // The handshake and the first batch go up; the second waits at a gate.
      await service.admin("POST", "script", { endpoint: "gallery/upload_with_status", responses: [{ action: "pass", times: 2 }, { hold: ending.name }] });
      await signInToDevices(page, user.email, user.password);
      await backUpAndChoose(page);
      await pickEverything(page);
      await braidPicked(page);
      await heldAt("gallery/upload_with_status", ending.name);
      process.kill(program.pid, ending.signal);
      await program.exited;
      await page.getByTestId("sync-view-interrupted").getByRole("heading", { name: "This sync was interrupted" }).waitFor();
      assert.equal(await page.getByText("Sync didn't start").count(), 0, "a run that began is not shown as one that never started");
      // The service stores the held batch, though its answer never reaches the program.
      await service.admin("POST", `gates/${ending.name}/open`);
      await until("the held batch stored", async () => Object.keys((await holdings(user)).media?.gallery ?? {}).length === 20);

      const again = await launch({ home, scenario });
      const second = await openPage(again);
      await second.page.getByRole("heading", { name: "Every thread, accounted for." }).waitFor();
      const [run] = await listedRuns(again);
      const h = await holdings(user);
      assert.equal(sourceOf(run, "imessage").messagesNew, heldMessages(h, "imessages"), "iMessage counts what the service holds");
      const photos = sourceOf(run, "gallery");
      assert.equal(photos.error, "interrupted");
      assert.equal(mediaOf(photos), 10, "the photos the service acknowledged, never the batch it stored unanswered");
      assert.ok(run.dateFrom === null || !run.dateFrom.startsWith("19"), `no made-up first day (${run.dateFrom})`);
      await second.page.getByRole("button", { name: "View details" }).click();
      await second.page.getByText("Photos: Interrupted — Quillmark closed before this finished.", { exact: false }).waitFor();
      await second.page.getByTestId("run-tile-gallery").getByText("+10 media").waitFor();
      // The record reaches the service under this account.
      await until("the run's record at the service", async () => ((await userState(user)).runs ?? []).some((r) => r.runId === run.runId));

      // The next run: the photos the service holds are not sent again, the retry queue
      // included, and only what is new is counted as new.
      await second.page.getByRole("button", { name: "Back to history" }).last().click();
      await second.page.getByRole("button", { name: "Review Available Threads" }).first().click();
      await second.page.getByRole("heading", { name: "Choose what to sync" }).waitFor();
      await pickEverything(second.page);
      await braidPicked(second.page);
      await second.page.getByRole("heading", { name: "Your data is safely braided" }).waitFor({ timeout: 120_000 });
      const received = (await service.admin("GET", `gallery/${user.id}`)).received;
      const total = Object.keys((await holdings(user)).media?.gallery ?? {}).length;
      assert.ok(total > 20);
      assert.equal(Object.keys(received).length, total);
      assert.ok(
        Object.values(received).every((n) => n === 1),
        `each photo reached the service once (${JSON.stringify(received)})`,
      );
      const latest = (await listedRuns(again))[0];
      assert.equal(mediaOf(sourceOf(latest, "gallery")), total - 20, "the second run counts only the photos that were new");
      assert.deepEqual(second.errors, []);
    });
  }

  it("a session that expires during a run keeps the run for its account: shown and sent after the next sign-in", async (t) => {
    const ready = await readyToSync(t, "expiry-run");
    if (!ready) return;
    const { user, program, page } = ready;
    // The attachments wait at a gate once the messages are stored; meanwhile the session
    // ends and its refresh is refused.
    await service.admin("POST", "script", { endpoint: "imessages/media_upload", responses: [{ hold: "expiry" }] });
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/sync_all_sources", { timeout: 180_000 });
    await pickEverything(page, { photos: false });
    await braidPicked(page);
    await heldAt("imessages/media_upload", "expiry");
    await service.admin("POST", "tokens/expire", { user_id: user.id });
    await service.admin("POST", "script", { endpoint: "v2/users/refresh", responses: [{ status: 401, body: { detail: "Invalid refresh token" }, times: -1 }] });
    await service.admin("POST", "gates/expiry/open");
    await page.getByText(SESSION_EXPIRED_TEXT).waitFor();
    await page.getByText("Welcome back").waitFor();
    await answered;
    await service.admin("DELETE", "script");

    await signIn(page, user.email, user.password);
    await page.getByRole("heading", { name: "Every thread, accounted for." }).waitFor();
    assert.equal(await page.getByText("Nothing braided yet.").count(), 0);
    const runs = await listedRuns(program);
    assert.equal(runs.length, 1, "the run is the account's");
    const held = heldMessages(await holdings(user), "imessages");
    assert.ok(held > 0);
    assert.equal(sourceOf(runs[0], "imessage").messagesNew, held, "the messages the service stored");
    await page.getByRole("button", { name: "View details" }).click();
    await page.getByTestId("run-tile-imessage").getByText(`+${held} messages`).waitFor();
    // The details name what stopped the run, and the next step.
    await page.getByText("iMessage: Your sign-in ended during this sync, so it stopped. Sign in again, then sync again", { exact: false }).waitFor();
    // Sent once the account is signed in again.
    await until("the run's record at the service", async () => ((await userState(user)).runs ?? []).some((r) => r.runId === runs[0].runId));
  });

  it("a disk that fills up during a run is said so, and the run's record holds what went up", async (t) => {
    const probe = privateSmallFolder(tmpdir());
    if (!probe.wrap) {
      t.skip(probe.reason);
      return;
    }
    const ready = await readyToSync(t, "diskfull", {}, { wrap: (h) => privateSmallFolder(h.tmp).wrap });
    if (!ready) return;
    const { user, home, program, page } = ready;
    // WhatsApp's first call (its history flag, before it copies its chats) waits at a
    // gate once iMessage has sent everything; meanwhile the temporary folder fills up.
    await service.admin("POST", "script", { endpoint: "whatsapp/sync_complete", responses: [{ hold: "disk" }] });
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await pickEverything(page, { photos: false });
    await braidPicked(page);
    await heldAt("whatsapp/sync_complete", "disk");
    // iMessage's copies of its database go once the source is over: what they free is
    // taken too, until nothing of the folder is left free.
    await until("the temporary folder full for good", async () => {
      fillPrivateFolder(program.pid, home.tmp);
      await new Promise((r) => setTimeout(r, 500));
      const free = spawnSync("stat", ["-f", "-c", "%a", `/proc/${program.pid}/root${home.tmp}`], { encoding: "utf8" }).stdout.trim();
      return free === "0";
    });
    await service.admin("POST", "gates/disk/open");
    const failed = page.getByTestId("sync-view-failed");
    await failed.getByText("WhatsApp — This computer ran out of free disk space. Free up space, then sync again — nothing was lost.").waitFor({ timeout: 120_000 });
    assert.equal(await failed.getByText(/unexpected problem/).count(), 0);
    await shootBoth(page, "sync-disk-full");
    // The failure view keeps the sidebar usable.
    await page.locator('[data-tour="nav-history"]').click();
    await page.getByRole("heading", { name: "Every thread, accounted for." }).waitFor();
    const [run] = await listedRuns(program);
    const h = await holdings(user);
    assert.equal(sourceOf(run, "imessage").messagesNew, heldMessages(h, "imessages"));
    assert.equal(mediaOf(sourceOf(run, "imessage")), Object.keys(h.media?.imessages ?? {}).length);
    assert.match(sourceOf(run, "whatsapp").error, /disk space|No space left/);
  });

  it("a failing service: the record counts between what the service acknowledged and what it received, and Back keeps the picks", async (t) => {
    const ready = await readyToSync(t, "faulty");
    if (!ready) return;
    const { user, program, page } = ready;
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await pickEverything(page);
    // Messages go up through 5xx, 429 and dropped answers (half of them after the service
    // stored the chunk); iMessage's history flag is refused at its end, so it fails after
    // storing everything.
    await service.admin("POST", "script", { endpoint: "imessages/sync_complete", responses: [{ status: 503, body: { detail: "busy" }, times: -1 }] });
    // The first iMessage store is answered as it should be, so the record always has
    // something acknowledged to count: which later requests fail depends on the request,
    // and its date range changes with the day the test runs.
    await service.admin("POST", "script", { endpoint: "imessages/store", responses: [{ action: "pass" }] });
    await service.admin("POST", "faults", {
      seed: "quillmark-e2e",
      rates: { "5xx": 0.25, 429: 0.1, drop: 0.1 },
      endpoints: ["imessages/store", "whatsapp/store"],
      after: 0.5,
    });
    await braidPicked(page);
    const failure = page.locator('[data-testid="sync-view-server"], [data-testid="sync-view-failed"], [data-testid="sync-view-dropped"]');
    await failure.first().waitFor({ timeout: 180_000 });
    await service.admin("DELETE", "faults");
    // The failure view keeps Help, Devices and Sync History usable.
    for (const nav of ["nav-devices", "nav-history", "nav-help"]) assert.equal(await page.locator(`[data-tour="${nav}"]`).isDisabled(), false, nav);

    const mine = async (endpoint) => (await service.requests(endpoint)).filter((q) => q.user_id === user.id && q.handled);
    const log = (await mine("imessages/store")).filter((q) => (q.summary?.messages ?? 0) > 0);
    const received = log.reduce((n, q) => n + q.summary.messages, 0);
    const acknowledged = log.filter((q) => q.status >= 200 && q.status < 300 && !q.dropped).reduce((n, q) => n + q.summary.messages, 0);
    const [run] = await listedRuns(program);
    const im = sourceOf(run, "imessage");
    assert.ok(im.error, "iMessage failed after storing its messages");
    assert.ok(acknowledged > 0);
    assert.ok(im.messagesNew >= acknowledged && im.messagesNew <= received, `${acknowledged} <= ${im.messagesNew} <= ${received}`);
    const waLog = await mine("whatsapp/store");
    assert.ok(sourceOf(run, "whatsapp").messagesNew <= waLog.reduce((n, q) => n + (q.summary?.messages ?? 0), 0));

    // The account and the chats' state cannot be read now: Back keeps every pick and the
    // Photos tab, and says the chats' state is unknown rather than "Not braided".
    for (const endpoint of ["users/profile", "imessages/sync-state", "whatsapp/sync-state"])
      await service.admin("POST", "script", { endpoint, responses: [{ status: 503, body: { detail: "busy" }, times: -1 }] });
    await failure.first().getByRole("button", { name: "Back", exact: true }).click();
    await page.getByRole("heading", { name: "Choose what to sync" }).waitFor();
    const table = page.getByTestId("chat-table-imessage");
    await table.getByTestId("chat-row").first().waitFor();
    await table.getByText("Status unknown").first().waitFor();
    assert.equal(await table.getByText("Not braided", { exact: true }).count(), 0);
    await page.getByRole("tab", { name: /iMessage/ }).getByText(/^(\d+) of \1 selected$/).waitFor();
    await page.getByRole("tab", { name: /WhatsApp/ }).getByText(/^(\d+) of \1 selected$/).waitFor();
    const photosTab = page.getByRole("tab", { name: /Photos/ });
    await photosTab.getByText(/^[1-9]\d* of \d+ selected$/).waitFor();
    await shootBoth(page, "chooser-after-failure");
  });

  it("a backup folder deleted before the sync is said to be missing, with a new backup offered", async (t) => {
    const ready = await readyToSync(t, "gone");
    if (!ready) return;
    const { user, program, page } = ready;
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await pickEverything(page, { photos: false });
    const folder = join((await program.call("get_backup_dir")).body, demo.udid);
    await rm(folder, { recursive: true, force: true });
    await braidPicked(page);
    const failed = page.getByTestId("sync-view-failed");
    await failed.getByText("iMessage — This iPhone backup isn’t on this computer anymore. Take a new backup of your iPhone, then sync again.").waitFor({ timeout: 120_000 });
    assert.equal(await failed.getByText(/unexpected problem/).count(), 0);
    assert.equal(await failed.getByRole("button", { name: "Try failed again" }).count(), 0, "no retry that must fail");
    await shootBoth(page, "sync-backup-gone");
    await failed.getByRole("button", { name: "Back", exact: true }).click();
    await page.getByRole("heading", { name: "Choose what to sync" }).waitFor();
    await page.getByText("This backup isn’t on this computer anymore", { exact: true }).waitFor();
    assert.equal(await page.getByText("No chats found in this backup.").count(), 0);
    await page.getByRole("button", { name: "Take a new backup" }).click();
    await page.waitForFunction(() => (window.__qmRoutes ?? []).at(-1) === "/discovery" || (window.__qmRoutes ?? []).at(-1) === "/device");
  });
});

describe("photos the service refuses", () => {
  afterEach(() => service.admin("DELETE", "script"));

  it("end the run with the photos left for the next sync, and the statistics say what still needs attention", async (t) => {
    const ready = await readyToSync(t, "pending");
    if (!ready) return;
    const { gen, user, page, errors } = ready;
    // After the opening call, every batch of photos is refused as invalid: a refusal the
    // run does not repeat, so the photos wait in the retry queue for the next sync.
    const refuse = () =>
      service.admin("POST", "script", {
        endpoint: "gallery/upload_with_status",
        responses: [{ action: "pass" }, { status: 422, body: { detail: "invalid batch" }, times: -1 }],
      });
    await refuse();
    const album = gen.expected.photos.collections.find((c) => c.group === "albums" && !c.isFolder && c.parentId === null && c.assetIds.length > c.unavailableAssetIds.length);
    const pickAlbum = async () => {
      await page.getByRole("tab", { name: /Photos/ }).click();
      await page.getByRole("button", { name: `Open ${album.title}` }).click();
      await page.getByTestId("album-view").waitFor();
      await page.getByRole("button", { name: "Select all" }).click();
      await page.waitForFunction(() => / photos? selected/.test(document.querySelector('[data-testid="selection-text"]')?.textContent ?? ""));
    };
    const braidPicked = async () => {
      await page.locator('[data-tour="selective-braid"]').click();
      await page.getByRole("dialog").getByRole("button", { name: /^Braid \d+ selected/ }).click();
    };
    const pending = page.getByRole("button", { name: "See what’s pending" });
    const photosLeft = page.getByText(/^\d+ photos? couldn't be sent this time\.$/);

    // The messages and one album: the messages go up, the photos wait.
    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await page.getByRole("button", { name: "Choose What to Braid" }).click();
    await page.getByTestId("chat-table-imessage").getByTestId("chat-row").first().waitFor();
    await page.getByRole("checkbox", { name: "Select all chats" }).check();
    await pickAlbum();
    await braidPicked();
    await pending.waitFor({ timeout: 120_000 });
    await page.getByTestId("sync-subtitle").filter({ hasText: /^Finished, but \d+ media files? didn't upload/ }).waitFor();
    await shootBoth(page, "sync-files-left");
    await pending.click();
    await page.getByRole("heading", { name: "Some of your data still needs attention" }).waitFor();
    await page.getByRole("heading", { name: "Sync partly finished" }).waitFor();
    await photosLeft.waitFor();
    await shootBoth(page, "stats-partial");
    assert.ok(Object.keys((await userState(user)).imessages?.chats ?? {}).length > 0, "the messages reached the service");

    // The album alone again, refused again: nothing was braided this time.
    await service.admin("DELETE", "script");
    await refuse();
    await page.getByRole("button", { name: "View Chats" }).click();
    const choose = page.getByRole("button", { name: /Choose What to Braid|Review Available Threads/ });
    await choose.or(page.getByRole("heading", { name: "Choose what to sync" })).first().waitFor();
    if (await choose.isVisible()) await choose.click();
    await page.getByTestId("chat-table-imessage").getByTestId("chat-row").first().waitFor();
    if (await page.getByRole("button", { name: "Clear selection" }).isEnabled()) await page.getByRole("button", { name: "Clear selection" }).click();
    await pickAlbum();
    assert.match(await page.getByTestId("selection-text").textContent(), /^\d+ photos? selected/, "only the album is picked");
    await braidPicked();
    await pending.waitFor({ timeout: 120_000 });
    await pending.click();
    await page.getByRole("heading", { name: "Your sync didn't finish" }).waitFor();
    await page.getByText("Nothing new was braided this time. Check the card below, then try again.").waitFor();
    await photosLeft.waitFor();
    await shootBoth(page, "stats-failed");
    assert.deepEqual((await userState(user)).gallery?.asset_ids ?? [], [], "no photo reached the service");
    assert.deepEqual(errors, []);
  });
});

describe("a message too large for the service", () => {
  afterEach(() => service.admin("POST", "config", { max_body_bytes: 100 * 1024 * 1024 }));

  it("is left out, and the statistics and the history say so with the next sync to try it again", async (t) => {
    const ready = await readyToSync(t, "too-large", {}, { genArgs: ["--seed", "23", "--attachments", "0"] });
    if (!ready) return;
    const { gen, user, program, page, errors } = ready;
    // One ordinary text message of a chat with others grows past what the service takes
    // in one body.
    const sendable = gen.expected.messages.filter((m) => !m.upload.phantom);
    const perChat = {};
    for (const m of sendable) perChat[m.conversation] = (perChat[m.conversation] ?? 0) + 1;
    const big = sendable.find((m) => m.text_source === "text" && perChat[m.conversation] >= 3);
    assert.ok(big, "a text message in a chat with others");
    const grow = spawnSync(
      "python3",
      ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute('UPDATE message SET text = ? WHERE ROWID = ?', ('z' * 30000, int(sys.argv[2]))); c.commit()", gen.expected.paths.sms_db, String(big.id)],
      { encoding: "utf8" },
    );
    assert.equal(grow.status, 0, grow.stderr);
    await service.admin("POST", "config", { max_body_bytes: 20_000 });

    await signInToDevices(page, user.email, user.password);
    await backUpAndChoose(page);
    await braidAllIMessages(page);
    await page.getByRole("heading", { name: "Some of your data still needs attention" }).waitFor({ timeout: 120_000 });
    await page.getByText("iMessage — 1 message was too large to send.").waitFor();
    await page.getByText("Harborvale refused it as too large, so it wasn't sent. The next sync tries it again.").waitFor();
    await page.getByTestId("stats-card-imessage").getByText("Partly sent").waitFor();
    await shootBoth(page, "stats-too-large");

    // The service holds every other message, and took no body it refused a second time.
    const chats = (await userState(user)).imessages?.chats ?? {};
    const held = new Set(Object.entries(chats).flatMap(([chat, c]) => c.messages.map((m) => `${chat} ${m.message_id}`)));
    assert.ok(!held.has(`${big.conversation} ${big.id}`), "the message too large is not stored");
    assert.equal(held.size, sendable.length - 1, "every other message is stored");
    const store = (await service.requests("imessages/store")).filter((r) => r.user_id === user.id);
    assert.ok(store.some((r) => r.status === 413), "the service refused a body");
    const digests = store.map((r) => r.body_digest);
    assert.equal(new Set(digests).size, digests.length, "no body was posted twice");

    await page.locator('[data-tour="nav-history"]').click();
    await page.getByRole("heading", { name: "Every thread, accounted for." }).waitFor();
    await page.getByTestId("last-sync").filter({ hasText: "1 item wasn't sent — the next sync tries it again." }).waitFor();
    await page.getByRole("button", { name: "View details" }).click();
    await page.getByRole("heading", { name: "This sync" }).waitFor();
    await page.getByText("! Needs attention").waitFor();
    await page.getByText("1 message was too large for Harborvale and wasn't sent — the next sync tries it again.", { exact: false }).waitFor();
    await shootBoth(page, "run-details-too-large");
    const runs = (await program.call("list_sync_runs", { limit: 50 })).body;
    assert.equal(runs.length, 1);
    assert.equal(runs[0].sources[0].messagesLeftOut, 1);
    assert.deepEqual(errors, []);
  });
});

describe("a phone that does not trust this computer yet", () => {
  // The phone either answers with its record (paired false) or, as a real untrusted
  // phone may, refuses to tell anything until it trusts this computer.
  const ways = [
    { name: "its record says it is not paired", unpairedInfo: "record", shownName: untrusted.name, summary: "Nothing new since your last braid", shot: "new-content-all-braided" },
    // This phone's backup holds no messages and no photos at all.
    {
      name: "it refuses to tell anything",
      unpairedInfo: "refuse",
      shownName: "iPhone",
      files: [{ domain: "HomeDomain", relativePath: "Library/AddressBook/AddressBook.sqlitedb", text: "address book placeholder\n" }],
      summary: "No messages or photos found in this backup",
      shot: "new-content-nothing-found",
    },
  ];
  for (const way of ways) {
    it(`is paired from the device screen, then backed up (${way.name})`, async () => {
      const user = await seedUser();
      const home = await newHome("pairing");
      const scenario = join(home.dir, "scenario.json");
      const base = JSON.parse(await readFile(PAIRING_SCENARIO, "utf8"));
      await writeFile(scenario, JSON.stringify({ ...base, ...(way.files ? { backupFiles: way.files } : {}), devices: [{ ...base.devices[0], unpairedInfo: way.unpairedInfo }] }));
      const program = await launch({ home, scenario });
      const { page, errors } = await openPage(program);
      await signInToDevices(page, user.email, user.password);
      await page.getByText("Device found").waitFor();
      await page.getByText("NEEDS PAIRING", { exact: false }).first().waitFor();
      assert.equal(await page.getByText("No device connected").count(), 0);
      assert.equal(await page.getByRole("button", { name: `Connect ${untrusted.name}` }).count(), 0, "no backup before the phone trusts us");

      await page.getByRole("button", { name: `Pair ${way.shownName}` }).click();
      // The next look at the phone finds it trusted.
      await page.getByRole("button", { name: `Connect ${untrusted.name}` }).click();
      await page.getByRole("heading", { name: "New content found" }).waitFor({ timeout: 60_000 });
      // What the summary says of this phone's backup.
      await page.getByRole("heading", { name: way.summary }).waitFor({ timeout: 60_000 });
      await shootBoth(page, way.shot);
      if (way.unpairedInfo === "record") {
        await page.getByRole("button", { name: "Review Available Threads" }).click();
        await page.getByRole("heading", { name: "Choose what to sync" }).waitFor();
        await page.getByTestId("chat-table-imessage").getByText("No chats found in this backup.").waitFor();
        await shootBoth(page, "chooser-empty-backup");
      }

      const subcommands = (await sidecarCalls(home)).map((c) => c.subcommand);
      const paired = subcommands.indexOf("pair");
      assert.ok(paired >= 0, "the phone was asked to trust this computer");
      assert.ok(subcommands.indexOf("backup") > paired, "the backup came after the pairing");
      const backupDir = (await program.call("get_backup_dir")).body;
      await stat(join(backupDir, untrusted.udid, "Manifest.db"));
      assert.deepEqual(errors, []);
    });
  }

  it("a locked phone is shown with the step it needs", async () => {
    const user = await seedUser();
    const home = await newHome("locked");
    const scenario = join(home.dir, "scenario.json");
    const base = JSON.parse(await readFile(TRUSTED_SCENARIO, "utf8"));
    await writeFile(scenario, JSON.stringify({ ...base, devices: [{ ...base.devices[0], locked: true }] }));
    const program = await launch({ home, scenario });
    const { page, errors } = await openPage(program);
    await signInToDevices(page, user.email, user.password);
    await page.getByText("Device found").waitFor();
    await page.getByText("● DEVICE LOCKED").waitFor();
    assert.equal(await page.getByRole("button", { name: "Unlock your iPhone" }).isDisabled(), true);
    assert.equal(await page.getByText("No device connected").count(), 0);
    assert.deepEqual(errors, []);
  });
});

describe("a phone unplugged mid-backup", () => {
  it("is told as a backup that stopped, leading to the step the screen offers", async () => {
    const user = await seedUser();
    const home = await newHome("unplugged");
    // The backup shows progress, then waits for the test to pull the cable: from then on
    // the phone is not listed, and the backup started again for it fails as for a
    // missing phone.
    const unplug = join(home.dir, "unplug");
    const scenario = join(home.dir, "scenario.json");
    const base = JSON.parse(await readFile(TRUSTED_SCENARIO, "utf8"));
    const steps = [{ progress: 0 }, { progress: 25 }, { waitFor: unplug, setDevice: { connected: false }, linkDrop: true }];
    await writeFile(scenario, JSON.stringify({ ...base, backup: { attempts: [{ steps }] } }));
    const program = await launch({ home, scenario });
    const { page, errors } = await openPage(program);
    await signInToDevices(page, user.email, user.password);
    await page.getByText("Device found").waitFor();
    await page.getByRole("button", { name: `Connect ${trusted.name}` }).click();
    await page.getByText("Backing up your iPhone").waitFor();
    // Every state of the error view, as it is drawn: what it says besides its buttons, and
    // which buttons it has.
    await page.evaluate(() => {
      window.__qmErrorViews = [];
      const record = () => {
        const view = document.querySelector(".error-card")?.closest(".page");
        if (!view) return;
        const words = view.cloneNode(true);
        for (const b of words.querySelectorAll("button")) b.remove();
        const seen = { text: words.textContent, buttons: [...view.querySelectorAll("button")].map((b) => b.textContent.trim()) };
        const last = window.__qmErrorViews.at(-1);
        if (!last || last.text !== seen.text || last.buttons.join("|") !== seen.buttons.join("|")) window.__qmErrorViews.push(seen);
      };
      new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.locator('[role="progressbar"][aria-valuenow="25"]').waitFor();
    await writeFile(unplug, "");

    // Once the program has looked for the phone again and not found it, the view offers
    // only the way back, and says so.
    const view = page.locator(".page").filter({ has: page.locator(".error-card") });
    await view.filter({ hasNot: page.getByRole("button", { name: "Try again" }) }).waitFor({ timeout: 90_000 });
    await view.getByRole("heading", { name: "Backup failed" }).waitFor();
    await view.getByText("The backup stopped before it finished.", { exact: true }).waitFor();
    await view.getByRole("heading", { name: "Device disconnected or timeout" }).waitFor();
    await view
      .getByText("Your iPhone took too long to respond. Unlock it, keep it plugged in, and choose Back to device and start the backup again — we'll pick up where we left off.", { exact: true })
      .waitFor();
    assert.deepEqual(await view.getByRole("button").allTextContents(), ["Back to device"]);
    await shootBoth(page, "backup-phone-unplugged");

    const views = await page.evaluate(() => window.__qmErrorViews);
    assert.ok(views.length > 0, "the error view was seen as it was drawn");
    for (const v of views) {
      for (const button of ["Try again", "Back to device", "Enter password"])
        if (v.text.includes(button)) assert.ok(v.buttons.includes(button), `"${button}" is named only where the view has it: ${JSON.stringify(v)}`);
      assert.doesNotMatch(v.text, /sidecar/i, "the view never speaks of the program's own parts");
    }
    assert.doesNotMatch(await page.locator("body").innerText(), /sidecar/i);

    // The backup dropped after its progress, and each start after it found no phone.
    const backups = (await sidecarCalls(home)).filter((c) => c.subcommand === "backup");
    assert.equal(backups[0].outcome, "error:LockdowndConnectFailed");
    assert.ok(backups.length > 1, "the program tried the phone again");
    for (const b of backups.slice(1)) assert.equal(b.outcome, "error:DeviceDisconnectedOrTimeout");

    // The way back leads to the device screen, which, with no phone there, sends the
    // person on to look for one.
    const before = await page.evaluate(() => window.__qmRoutes.length);
    await view.getByRole("button", { name: "Back to device" }).click();
    await page.waitForFunction((n) => window.__qmRoutes.slice(n).includes("/device"), before);
    await page.getByText("WAITING FOR USB CONNECTION").waitFor();
    assert.deepEqual(errors, []);
  });
});

describe("a page on another port of 127.0.0.1", () => {
  // Another port of the same address is the same site for cookies: the browser sends
  // the program's cookie with an image or a form of such a page. The program refuses
  // those requests; its own page keeps working.
  it("gets nothing from the program's guarded routes, even with the cookie", async () => {
    const user = await seedUser();
    const home = await newHome("cross-port");
    const program = await launch({ home, scenario: TRUSTED_SCENARIO });
    const { page, errors } = await openPage(program);
    await signInToDevices(page, user.email, user.password);
    await page.getByText("Device found").waitFor();

    const targets = [`${program.origin}/ipc/events`, `${program.origin}/local?path=${encodeURIComponent(join(home.dir, "x.png"))}`];
    const other = createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(`<!doctype html><title>other</title>${targets.map((t) => `<img src="${t}">`).join("")}`);
    });
    await new Promise((r) => other.listen(0, "127.0.0.1", r));
    // The browser may keep its connection to this page open: drop it, or close() waits for it.
    cleanups.push(() => {
      other.closeAllConnections();
      return new Promise((r) => other.close(r));
    });
    const otherUrl = `http://127.0.0.1:${other.address().port}/`;

    const foreign = await browser.newPage();
    cleanups.push(() => foreign.close());
    // Chromium's opaque-response blocking fails an image whose answer is JSON before the
    // page sees an answer, so the request and the program's real answer are read from
    // the network layer.
    const cdp = await browser.newCDPSession(foreign);
    await cdp.send("Network.enable");
    const byId = new Map();
    const entry = (id) => byId.get(id) ?? byId.set(id, {}).get(id);
    cdp.on("Network.requestWillBeSent", (e) => (entry(e.requestId).url = e.request.url));
    cdp.on("Network.requestWillBeSentExtraInfo", (e) => (entry(e.requestId).headers = e.headers));
    cdp.on("Network.responseReceivedExtraInfo", (e) => (entry(e.requestId).status = e.statusCode));
    const header = (h, name) => Object.entries(h ?? {}).find(([k]) => k.toLowerCase() === name)?.[1];
    const seen = new Map();
    const collect = () => {
      for (const e of byId.values())
        if (targets.includes(e.url) && e.status !== undefined && e.headers)
          seen.set(e.url, { status: e.status, site: header(e.headers, "sec-fetch-site"), cookie: header(e.headers, "cookie") ?? "" });
      return seen.size === targets.length;
    };
    await foreign.goto(otherUrl);
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to ${targets.filter((t) => !seen.has(t))}`)), 30_000);
      const check = () => (collect() ? (clearTimeout(timer), resolve()) : setTimeout(check, 50));
      check();
    });
    for (const t of targets) {
      const r = seen.get(t);
      assert.equal(r.site, "same-site", `${t} came from the other port as same-site`);
      assert.ok(r.cookie.includes("quillmark_token="), `${t} carried the program's cookie`);
      assert.equal(r.status, 403, `${t} was refused`);
    }
    // The program's own page still reaches its routes.
    assert.equal((await program.call("get_backup_dir")).status, 200);
    await page.locator('[data-tour="nav-settings"]').click();
    await page.getByText("BACKUP FOLDER").waitFor();
    assert.deepEqual(errors, []);
  });
});

describe("sessions", () => {
  it("a restart of the program restores the signed-in session from the keychain", async () => {
    const user = await seedUser();
    const home = await newHome("restore");
    const first = await launch({ home, scenario: TRUSTED_SCENARIO });
    const one = await openPage(first);
    await signInToDevices(one.page, user.email, user.password);
    await one.page.getByText("Device found").waitFor();
    await one.page.close();
    const stopped = await first.stop();
    assert.equal(stopped.code, 0, "the program ends cleanly on SIGTERM");

    const loginsBefore = (await service.requests("v2/users/login")).length;
    const second = await launch({ home, scenario: TRUSTED_SCENARIO });
    assert.notEqual(second.token, first.token, "each start has its own page token");
    const two = await openPage(second);
    // Signed in without the form: the restored session leads to the signed-in screens.
    await openDevices(two.page);
    await two.page.getByText("Device found").waitFor();
    assert.equal(await two.page.getByText("Welcome back").count(), 0);
    assert.equal((await service.requests("v2/users/login")).length, loginsBefore, "no new sign-in was needed");
    const session = (await second.call("get_current_session")).body;
    assert.ok(session && typeof session === "object", "the restarted program holds a session");
    assert.ok(!JSON.stringify(session).includes("access_token"), "the page never sees the tokens");
    assert.deepEqual(two.errors, []);
  });

  const endings = [
    {
      name: "expired tokens whose refresh the service refuses",
      end: async (user) => {
        await service.admin("POST", "tokens/expire", { user_id: user.id });
        await service.admin("POST", "script", {
          endpoint: "v2/users/refresh",
          responses: [{ status: 401, body: { detail: "Invalid refresh token" } }],
        });
      },
      toast: SESSION_EXPIRED_TEXT,
    },
    {
      name: "an account deleted at the service",
      end: (user) => service.admin("DELETE", `users/${user.id}`),
      toast: ACCOUNT_DELETED_TEXT,
    },
  ];
  for (const ending of endings) {
    it(`${ending.name} ends the session with its toast and returns to sign-in`, async () => {
      const user = await seedUser();
      const home = await newHome("expiry");
      const program = await launch({ home, scenario: TRUSTED_SCENARIO });
      const { page, errors } = await openPage(program);
      await signInToDevices(page, user.email, user.password);
      // A phone event has arrived, so the page listens to the program's events.
      await page.getByText("Device found").waitFor();
      await page.getByText(trusted.name).first().waitFor();

      await ending.end(user);
      // The next call that reaches the service finds the session over.
      const profile = await program.call("get_user_profile");
      assert.notEqual(profile.status, 200);
      await page.getByText(ending.toast).waitFor();
      await page.getByText("Welcome back").waitFor();
      assert.equal((await program.call("get_current_session")).body, null, "the program dropped the session");
      assert.deepEqual(errors, []);
    });
  }
});

describe("an encrypted phone", () => {
  // The same phone met two ways: its record says it encrypts (the device screen asks
  // first), or its record does not say so and the backup itself refuses (the backup
  // screen asks). Either way a wrong password is refused and the right one lets the
  // backup finish.
  const ways = [
    {
      name: "the device screen",
      scenario: async () => ENCRYPTED_SCENARIO,
      ask: async (page) => {
        await page.getByText("Encryption enabled").waitFor();
        await page.getByRole("button", { name: "Disable encryption & continue" }).click();
      },
    },
    {
      name: "the backup screen",
      scenario: async (home) => {
        const base = JSON.parse(await readFile(ENCRYPTED_SCENARIO, "utf8"));
        const { encryptionPassword: _p, ...record } = base.devices[0];
        const info = { ok: true, ...record, willEncrypt: false, paired: true };
        const file = join(home.dir, "scenario.json");
        await writeFile(file, JSON.stringify({ ...base, devices: [{ ...base.devices[0], commands: { info: { answer: info } } }] }));
        return file;
      },
      ask: async (page) => {
        await page.getByRole("button", { name: `Connect ${encrypted.name}` }).click();
        await page.getByText("Password required").waitFor();
      },
    },
  ];
  for (const way of ways) {
    it(`asks for the backup password on ${way.name}, refuses a wrong one, turns encryption off and backs up`, async () => {
      const user = await seedUser();
      const home = await newHome("encrypted");
      const program = await launch({ home, scenario: await way.scenario(home) });
      const { page, errors } = await openPage(program);
      await signInToDevices(page, user.email, user.password);
      await way.ask(page);

      const field = page.getByLabel("iPhone backup password");
      privacy.password("not the password");
      await field.fill("not the password");
      await page.getByRole("button", { name: "Disable & continue" }).click();
      await page.getByText("Incorrect password. Please try again.").waitFor();
      assert.equal(await field.inputValue(), "", "a refused password is cleared");

      await field.fill(encrypted.encryptionPassword);
      await page.getByRole("button", { name: "Disable & continue" }).click();
      await page.getByText("iPhone reconfigured. Retrying backup…").waitFor();
      await page.getByRole("heading", { name: "New content found" }).waitFor({ timeout: 60_000 });

      const calls = await sidecarCalls(home);
      const text = JSON.stringify(calls);
      assert.ok(!text.includes(encrypted.encryptionPassword) && !text.includes("not the password"), "no password reaches the call log");
      const offs = calls.filter((c) => c.subcommand === "encryption-off");
      assert.deepEqual(offs.map((c) => c.exitCode), [1, 0], "one refused and one accepted password");
      assert.ok(offs.every((c) => c.argv.includes("--password-stdin")), "the password goes on stdin, never on the command line");
      const backupDir = (await program.call("get_backup_dir")).body;
      await stat(join(backupDir, encrypted.udid, "Manifest.db"));
      assert.deepEqual(errors, []);
    });
  }
});

describe("updates", { skip: !UPDATE_PROGRAM && "QM_UPDATE_PROGRAM not set" }, () => {
  /**
   * Runs a copy of the update-test program (it replaces its own file) against a local
   * update host offering /bin/true as `version`, signed with `secretKey`, and signs in.
   */
  async function offer(label, version, secretKey) {
    const user = await seedUser();
    const home = await newHome(label);
    const appDir = join(home.dir, "app");
    await mkdir(appDir);
    const exe = join(appDir, "quillmark");
    await copyFile(UPDATE_PROGRAM, exe);
    await chmod(exe, 0o755);
    const before = await readFile(exe);
    const host = await startUpdateHost({ dir: join(home.dir, "update-host"), file: "/bin/true", version, secretKey, notes: "Faster backups." });
    cleanups.push(() => host.stop());
    const program = await startProgram({ exe, home, service, scenario: TRUSTED_SCENARIO, env: { QUILLMARK_UPDATE_HOST: host.base } });
    cleanups.push(() => program.stop());
    const { page, errors } = await openPage(program);
    await signIn(page, user.email, user.password);
    await page.getByText(`Version ${version} is ready`).click();
    await page.getByText(`UPDATE AVAILABLE · v${version}`).waitFor();
    await page.getByText("Faster backups.").waitFor();
    await page.getByRole("button", { name: "Update now" }).click();
    return { exe, before, host, page, errors };
  }

  it("an update is found, downloaded, verified and installed over the program file", async () => {
    const { exe, before, host, page, errors } = await offer("update", "99.1.0", UPDATE_SECRET_KEY);
    // Download, check and install run in the program; a busy machine needs longer.
    await page.getByText("Update installed — restarting…").waitFor({ timeout: 60_000 });
    const offered = await readFile("/bin/true");
    assert.notDeepEqual(before, offered);
    assert.deepEqual(await readFile(exe), offered, "the program file now holds the signed update");
    assert.deepEqual(await readFile(UPDATE_PROGRAM), before, "only the copy was replaced");
    const fetched = host.fetched();
    assert.ok(fetched.includes("/macos-prod-dmg/latest.json"), `manifest fetched (${fetched})`);
    assert.ok(fetched.includes("/files/quillmark-99.1.0"), `update fetched (${fetched})`);
    assert.deepEqual(errors, []);
  });

  it("an update signed with a key the program does not trust is refused and the program file stays", async () => {
    const keys = await mkdtemp(join(tmpdir(), "qm-e2e-otherkey-"));
    cleanups.push(() => rm(keys, { recursive: true, force: true }));
    const otherKey = join(keys, "other.key");
    const g = spawnSync("minisign", ["-G", "-W", "-p", join(keys, "other.pub"), "-s", otherKey], { encoding: "utf8" });
    assert.equal(g.status, 0, g.stderr);

    const { exe, before, host, page } = await offer("update-bad", "99.2.0", otherKey);
    await page.getByText(/update rejected/i).first().waitFor();
    assert.ok(host.fetched().includes("/files/quillmark-99.2.0"), "the file was fetched and then checked");
    assert.deepEqual(await readFile(exe), before, "the program file is unchanged");
    assert.equal(await page.getByText("Update installed — restarting…").count(), 0);
  });
});
