// Benchmark of the chat chooser on a large backup: 2,000 chats and 200,000 messages.
// Measures, in headless Chromium against the real program, the time from arriving on
// the chooser to its first 200 rows and to the full list with counts, beside the two
// listing commands sent with curl over the same bridge in the same run (the floor),
// and the page's JS heap after scrolling through every chat.
//
//   npm run bench          (QM_PROGRAM: the program, default ../build/quillmark)
//
// Goals: first rows within floor(list_backup_chat_names) + 150 ms, the full list within
// floor(list_backup_chats) + 300 ms, heap below 150 MB. Runs inside the private
// keyring session of session.mjs, like the end-to-end tests.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { makeHome, repoRoot, scenarioDir, standinDir, startProgram, startService } from "./harness.mjs";

const CHROMIUM = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
const PROGRAM = process.env.QM_PROGRAM ?? join(repoRoot, "build", "quillmark");
const CHATS = 2_000;
const MESSAGES = 200_000;
const NEEDED = ["list_backup_chats", "list_backup_chat_names", "count_new_content", "detect_available_sources", "count_backup_messages"];

const ms = (n) => `${n.toFixed(0)} ms`;
const stops = [];

async function main() {
  if (!existsSync(PROGRAM)) throw new Error(`the program ${PROGRAM} is missing; build it or set QM_PROGRAM`);
  if (!(await readFile(join(standinDir, "sidecar.py"), "utf8")).includes('"backupFrom"')) {
    console.log("bench: skipped, the sidecar stand-in cannot write a generated backup yet");
    return;
  }
  const work = await mkdtemp(join(tmpdir(), "qm-bench-"));
  stops.push(() => rm(work, { recursive: true, force: true }));

  const service = await startService();
  stops.push(() => service.stop());
  const user = { email: `bench-${Date.now()}@quillmark.test`, password: "correct-pass-1", first_name: "Bea", last_name: "Nch" };
  await service.seedUser(user);
  const home = await makeHome("bench");
  stops.push(() => home.remove());
  // The stand-in reads the scenario at each call, so it is written once the backup exists.
  const scenario = join(home.dir, "scenario.json");
  const demo = JSON.parse(await readFile(join(scenarioDir, "demo.json"), "utf8"));
  await writeFile(scenario, JSON.stringify({ ...demo, devices: [] }));
  const program = await startProgram({ exe: PROGRAM, home, service, scenario });
  stops.push(() => program.stop());
  const wrong = { backupPath: 7 };
  const missing = [];
  for (const name of NEEDED) if ((await program.call(name, wrong)).status === 404) missing.push(name);
  if (missing.length > 0) {
    console.log(`bench: skipped, the program has no ${missing.join(", ")} yet`);
    return;
  }

  console.log(`bench: generating a backup of ${CHATS} chats and ${MESSAGES} messages…`);
  const gen = spawnSync(
    "python3",
    [join(standinDir, "gen_backup.py"), "--out", join(work, "gen"), "--seed", "5", "--messages", String(MESSAGES), "--chats", String(CHATS), "--expected", "summary", "--udid", "big"],
    { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 },
  );
  if (gen.status !== 0) throw new Error(`gen_backup.py failed: ${gen.stderr}`);
  const folder = JSON.parse(gen.stdout).root;

  await writeFile(scenario, JSON.stringify({ ...demo, backupFrom: folder }));

  const profile = await mkdtemp(join(tmpdir(), "qm-bench-profile-"));
  stops.push(() => rm(profile, { recursive: true, force: true }));
  const browser = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  stops.push(() => browser.close());
  const page = await browser.newPage();
  page.setDefaultTimeout(120_000);
  await page.goto(program.url);
  await page.getByLabel("Email").fill(user.email);
  await page.getByLabel("Password", { exact: true }).fill(user.password);
  await page.getByRole("button", { name: "Sign in to Quillmark" }).click();
  const devices = page.getByRole("heading", { name: "Looking for devices" });
  await devices.or(page.getByRole("heading", { name: "Sync history" })).first().waitFor();
  if (!(await devices.isVisible())) await page.locator('[data-tour="nav-devices"]').click();
  await page.getByText("Device found").waitFor();

  // From inside the page: the moment the chooser's route arrives (its summary heading),
  // straight on to the chooser, then the first 200 rows and the counted full list.
  await page.evaluate(
    ({ total }) => {
      const marks = (window.__qmBench = {});
      const tick = () => {
        const now = performance.now();
        const heading = [...document.querySelectorAll("h1")].find((h) => h.textContent === "New content found");
        if (marks.arrived === undefined && heading) marks.arrived = now;
        const go = [...document.querySelectorAll("button")].find((b) => b.textContent === "Choose What to Braid" || b.textContent === "Review Available Threads");
        if (go && marks.arrived !== undefined) go.click();
        if (marks.arrived !== undefined && marks.first === undefined && document.querySelectorAll('[data-testid="chat-table-imessage"] [data-testid="chat-row"]').length >= 200) marks.first = now;
        const caption = document.querySelector('[data-testid="chat-selected-imessage"]')?.textContent ?? "";
        if (marks.arrived !== undefined && marks.full === undefined && caption.startsWith(`0 of ${total.toLocaleString("en-US")} selected`) && !caption.includes("counting")) marks.full = now;
        if (marks.full === undefined || marks.first === undefined) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    },
    { total: CHATS },
  );
  await page.getByRole("button", { name: `Connect ${demo.devices[0].name}` }).click();
  await page.waitForFunction(() => window.__qmBench.full !== undefined && window.__qmBench.first !== undefined, null, { timeout: 600_000, polling: 100 });
  const marks = await page.evaluate(() => window.__qmBench);

  // The floor: the same two commands over the same bridge, with curl.
  const backupPath = (await program.call("list_existing_backups")).body[0].backupPath;
  const curl = (name) => {
    const r = spawnSync(
      "curl",
      ["-s", "-o", "/dev/null", "-w", "%{time_total}", "-X", "POST", "-H", "Content-Type: application/json", "-H", `X-Quillmark-Token: ${program.token}`, "--data", JSON.stringify({ backupPath }), `${program.origin}/ipc/${name}`],
      { encoding: "utf8" },
    );
    if (r.status !== 0) throw new Error(`curl ${name} failed: ${r.stderr}`);
    return Number(r.stdout) * 1000;
  };
  const floorNames = Math.min(curl("list_backup_chat_names"), curl("list_backup_chat_names"));
  const floorFull = Math.min(curl("list_backup_chats"), curl("list_backup_chats"));

  // Every chat scrolled into the table, then the heap after a collection.
  const rows = page.locator('[data-testid="chat-table-imessage"] [data-testid="chat-row"]');
  for (let n = await rows.count(); n < CHATS; n = await rows.count()) {
    await rows.last().scrollIntoViewIfNeeded();
    await page.waitForFunction((before) => document.querySelectorAll('[data-testid="chat-table-imessage"] [data-testid="chat-row"]').length > before, n);
  }
  const cdp = await browser.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const heap = (await cdp.send("Runtime.getHeapUsage")).usedSize / (1024 * 1024);

  const first = marks.first - marks.arrived;
  const full = marks.full - marks.arrived;
  console.log(`first 200 rows: ${ms(first)}  floor list_backup_chat_names ${ms(floorNames)}  ratio ${(first / floorNames).toFixed(2)}  goal ≤ ${ms(floorNames + 150)}`);
  console.log(`full list:      ${ms(full)}  floor list_backup_chats ${ms(floorFull)}  ratio ${(full / floorFull).toFixed(2)}  goal ≤ ${ms(floorFull + 300)}`);
  console.log(`JS heap after scrolling all ${CHATS} chats: ${heap.toFixed(1)} MB  goal < 150 MB`);
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`bench: ${e.stack ?? e}`);
  code = 1;
} finally {
  for (const stop of stops.reverse()) await Promise.resolve(stop()).catch(() => undefined);
}
process.exit(code);
