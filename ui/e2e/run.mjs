// Browser tests of the built interface in headless Chromium, against the stand-in
// bridge in fakeBridge.mjs. Screenshots of the main screens in light and dark go to
// e2e/out/ for review.
//
//   npm run build && npm run e2e
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { DEMO, DEMO_DEVICE, startFakeBridge } from "./fakeBridge.mjs";

// Polls the fake bridge's call log until a call of that name arrives (or 5 s pass).
async function callArriving(bridge, name) {
  for (let i = 0; i < 100; i++) {
    const call = bridge.calls.find((c) => c.name === name);
    if (call) return call;
    await new Promise((r) => setTimeout(r, 50));
  }
  return undefined;
}

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "..", "dist");
const out = join(here, "out");
const CHROMIUM = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";

if (!existsSync(join(dist, "index.html"))) {
  console.error("e2e: ui/dist is missing; run `npm run build` first");
  process.exit(1);
}

let browser;
let profile;

before(async () => {
  await mkdir(out, { recursive: true });
  profile = await mkdtemp(join(tmpdir(), "qm-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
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
  browser = context;
});

after(async () => {
  await browser?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

/** A fresh page against a fresh stand-in bridge, in the given colour scheme. */
async function session(colorScheme) {
  const bridge = await startFakeBridge(dist);
  const page = await browser.newPage();
  await page.emulateMedia({ colorScheme });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // Only the loopback bridge may be reached.
  await page.route("**/*", (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === "127.0.0.1") return route.continue();
    errors.push(`blocked request to ${u.origin}`);
    return route.abort();
  });
  return {
    bridge,
    page,
    errors,
    async close() {
      await page.close();
      await bridge.close();
    },
  };
}

async function signIn(page, email = DEMO.email, password = DEMO.password) {
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in to Quillmark" }).click();
}

async function waitForStream(bridge) {
  for (let i = 0; i < 100 && bridge.clientCount() === 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(bridge.clientCount() > 0, "the page never opened the event stream");
}

for (const scheme of ["light", "dark"]) {
  describe(`interface (${scheme})`, () => {
    it("refuses a wrong password with its text, then signs in to the phone screens and backs up", async () => {
      const s = await session(scheme);
      const { page, bridge } = s;
      try {
        await page.goto(bridge.url);
        await page.getByText("Welcome back").waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), scheme);
        assert.equal(new URL(page.url()).hash, "", "the token stays out of the address");
        await page.screenshot({ path: join(out, `signin-${scheme}.png`) });

        await signIn(page, DEMO.email, "not-the-password");
        await page.getByText("Email or Password is incorrect").waitFor();

        await signIn(page);
        await page.getByText("Looking for devices").waitFor();
        await page.getByText("Trouble connecting?").waitFor();
        await page.screenshot({ path: join(out, `discovery-${scheme}.png`) });

        // The stand-in reports a phone shortly after polling starts.
        await page.getByText("Device found").waitFor();
        await page.getByText("● CONNECTED · iOS 17.4 · iPhone 14 Pro").waitFor();
        await page.getByRole("button", { name: `Connect ${DEMO_DEVICE.name}` }).click();
        await page.getByText("Backing up your iPhone").waitFor();
        assert.deepEqual(
          bridge.calls.find((c) => c.name === "start_backup")?.args,
          { udid: DEMO_DEVICE.udid, full: false },
        );

        await waitForStream(bridge);
        bridge.emit("backup-progress", { phase: "copying", percent: 47, mode: "incremental" });
        await page.getByText("Copying your messages…").waitFor();
        await page.getByText("INCREMENTAL").waitFor();
        await page.waitForTimeout(900); // let the ring settle for the picture
        await page.screenshot({ path: join(out, `connecting-${scheme}.png`) });

        assert.equal(bridge.calls.filter((c) => c.name === "start_backup").length, 1, "one Connect starts one backup");
        bridge.emit("backup-complete", { backupPath: `/home/demo/Quillmark/${DEMO_DEVICE.udid}`, durationSec: 42, udid: DEMO_DEVICE.udid });
        await page.getByRole("heading", { name: "Choose what to sync" }).waitFor();

        await page.getByRole("button", { name: "Settings" }).first().click();
        await page.getByText("BACKUP FOLDER").waitFor();
        await page.getByText("/home/demo/Quillmark", { exact: true }).waitFor();
        await page.screenshot({ path: join(out, `settings-${scheme}.png`) });

        // Change the backup folder, then export logs to a chosen file.
        bridge.state.nextFolder = "/mnt/archive";
        await page.getByRole("button", { name: "Change…" }).click();
        await page.getByText("/mnt/archive", { exact: true }).waitFor();
        assert.equal(bridge.state.backupDir, "/mnt/archive");
        bridge.state.nextSavePath = "/home/demo/Desktop/logs.zip";
        await page.getByRole("button", { name: "Export logs" }).click();
        await page.getByText("Exported logs to /home/demo/Desktop/logs.zip").waitFor();
        const save = bridge.calls.find((c) => c.name === "shell:dialog/save");
        assert.match(save.args.defaultPath, /^Quillmark-Logs-\d{8}T\d{6}Z\.zip$/);
        await page.getByRole("button", { name: "Show in folder" }).click();
        // The click answers before the bridge has seen the call: wait for it to arrive.
        const reveal = await callArriving(bridge, "shell:opener/reveal");
        assert.deepEqual(reveal?.args, { path: "/home/demo/Desktop/logs.zip" });
        await page.getByRole("button", { name: "Done" }).click();

        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });

    it("a reload keeps the session; session expiry from the service shows its toast and signs out", async () => {
      const s = await session(scheme);
      const { page, bridge } = s;
      try {
        await page.goto(bridge.url);
        await signIn(page);
        await page.getByText("Looking for devices").waitFor();

        await page.reload();
        await page.getByText("Device found").waitFor();
        assert.ok(
          bridge.calls.filter((c) => c.name === "get_current_session").length >= 2,
          "the reload restored the session from the native side",
        );

        await waitForStream(bridge);
        bridge.emit("auth://session-expired", { reason: "expired" });
        await page.getByText("Your session has expired. Please sign in again.").waitFor();
        await page.getByText("Welcome back").waitFor();
        assert.ok(bridge.calls.some((c) => c.name === "logout"));
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
      }
    });
  });
}

describe("encrypted backups and updates", () => {
  it("a backup that needs the encryption password asks for it, refuses a wrong one and starts again", async () => {
    const s = await session("light");
    const { page, bridge } = s;
    try {
      await page.goto(bridge.url);
      await signIn(page);
      await page.getByRole("button", { name: `Connect ${DEMO_DEVICE.name}` }).click();
      await page.getByText("Backing up your iPhone").waitFor();
      await waitForStream(bridge);
      bridge.emit("backup-error", { errorCode: "EncryptedBackupPasswordRequired", detail: "Enter backup password", isRetryable: true });
      await page.getByText("Password required").waitFor();
      const field = page.getByLabel("iPhone backup password");
      await field.fill("wrong-pass");
      await page.getByRole("button", { name: "Disable & continue" }).click();
      await page.getByText("Incorrect password. Please try again.").waitFor();
      assert.equal(await field.inputValue(), "");
      await field.fill("backup-pass");
      await page.getByRole("button", { name: "Disable & continue" }).click();
      await page.getByText("iPhone reconfigured. Retrying backup…").waitFor();
      await page.getByText("Starting backup…").first().waitFor();
      const names = bridge.calls.map((c) => c.name);
      assert.equal(names.filter((n) => n === "start_backup").length, 2);
      assert.ok(names.lastIndexOf("clean_encrypted_backup") < names.lastIndexOf("start_backup"));
      // The password went to the one command that needs it and nowhere else.
      const leaks = bridge.calls.filter((c) => c.name !== "disable_encryption" && JSON.stringify(c.args).includes("backup-pass"));
      assert.deepEqual(leaks, []);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  it("an update found, downloaded and handed to the installer, with the pending record around it", async () => {
    const s = await session("light");
    const { page, bridge } = s;
    try {
      bridge.state.update = { version: "1.0.0" };
      await page.goto(bridge.url);
      await signIn(page);
      await page.getByText("Version 1.0.0 is ready").click();
      await page.getByText("UPDATE AVAILABLE · v1.0.0").waitFor();
      await page.getByText("Released 2026-03-01").waitFor();
      await page.getByRole("button", { name: "Update now" }).click();
      await page.getByText("Update installed — restarting…").waitFor();
      const seq = bridge.calls
        .map((c) => (c.name === "set_update_pending" ? `pending:${c.args.pending}:${c.args.targetVersion}` : c.name))
        .filter((n) => n.startsWith("pending:") || n.startsWith("shell:updater/") || n === "shell:process/relaunch");
      assert.deepEqual(seq.slice(-4), ["shell:updater/download", "pending:true:1.0.0", "shell:updater/install", "shell:process/relaunch"]);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
});
