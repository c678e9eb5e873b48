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
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import {
  makeHome,
  programLogTail,
  repoRoot,
  scenarioDir,
  sidecarCalls,
  startProgram,
  startService,
  startUpdateHost,
} from "./harness.mjs";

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
const SESSION_EXPIRED_TEXT = "Your session has expired. Please sign in again.";
const ACCOUNT_DELETED_TEXT =
  "Your account has been deleted or is no longer available. Please sign in with a different account, or create a new one to continue.";

if (!existsSync(PROGRAM)) {
  console.error(`e2e: the program ${PROGRAM} is missing; build it (scripts/build) or set QM_PROGRAM`);
  process.exit(1);
}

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

before(async () => {
  await mkdir(out, { recursive: true });
  // Pictures of an earlier run's failures would mislead a reviewer.
  for (const f of await readdir(out)) if (/^failure-\d+\.png$/.test(f)) await rm(join(out, f));
  service = await startService();
  profile = await mkdtemp(join(tmpdir(), "qm-e2e-profile-"));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await browser?.close();
  await service?.stop();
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
  const seeded = await service.seedUser(user);
  return { ...user, id: seeded.id };
}

async function newHome(label) {
  const home = await makeHome(label);
  lastHome = home;
  cleanups.push(() => home.remove());
  return home;
}

async function launch(opts) {
  const program = await startProgram({ exe: PROGRAM, service, ...opts });
  cleanups.push(() => program.stop());
  return program;
}

/** A page on the program's address, in the given colour scheme; only loopback is reachable. */
async function openPage(program, colorScheme = "light") {
  const page = await browser.newPage();
  cleanups.push(() => page.close());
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
  await page.goto(program.url);
  return { page, errors };
}

async function signIn(page, email, password) {
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in to Quillmark" }).click();
}

/**
 * Signs in and opens the phone screens. Until the sync history exists the program
 * cannot say whether anything was synced, so the page starts at the sync history.
 */
async function signInToDevices(page, email, password) {
  await signIn(page, email, password);
  await openDevices(page);
}

async function openDevices(page) {
  await page.getByRole("heading", { name: "Sync history" }).waitFor();
  await page.locator('[data-tour="nav-devices"]').click();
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
      await page.getByRole("heading", { name: "Choose what to sync" }).waitFor({ timeout: 60_000 });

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

describe("a phone that does not trust this computer yet", () => {
  it("is paired from the device screen, then backed up", async () => {
    const user = await seedUser();
    const home = await newHome("pairing");
    const program = await launch({ home, scenario: PAIRING_SCENARIO });
    const { page, errors } = await openPage(program);
    await signInToDevices(page, user.email, user.password);
    await page.getByText("Device found").waitFor();
    await page.getByText("NEEDS PAIRING", { exact: false }).first().waitFor();
    assert.equal(await page.getByRole("button", { name: `Connect ${untrusted.name}` }).count(), 0, "no backup before the phone trusts us");

    await page.getByRole("button", { name: `Pair ${untrusted.name}` }).click();
    // The next look at the phone finds it trusted.
    await page.getByRole("button", { name: `Connect ${untrusted.name}` }).click();
    await page.getByRole("heading", { name: "Choose what to sync" }).waitFor({ timeout: 60_000 });

    const subcommands = (await sidecarCalls(home)).map((c) => c.subcommand);
    const paired = subcommands.indexOf("pair");
    assert.ok(paired >= 0, "the phone was asked to trust this computer");
    assert.ok(subcommands.indexOf("backup") > paired, "the backup came after the pairing");
    const backupDir = (await program.call("get_backup_dir")).body;
    await stat(join(backupDir, untrusted.udid, "Manifest.db"));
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
      await field.fill("not the password");
      await page.getByRole("button", { name: "Disable & continue" }).click();
      await page.getByText("Incorrect password. Please try again.").waitFor();
      assert.equal(await field.inputValue(), "", "a refused password is cleared");

      await field.fill(encrypted.encryptionPassword);
      await page.getByRole("button", { name: "Disable & continue" }).click();
      await page.getByText("iPhone reconfigured. Retrying backup…").waitFor();
      await page.getByRole("heading", { name: "Choose what to sync" }).waitFor({ timeout: 60_000 });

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
    await page.getByText("Update installed — restarting…").waitFor();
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
