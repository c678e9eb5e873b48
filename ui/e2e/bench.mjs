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
import { mkdtemp, readFile, rm, stat, utimes, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { makeHome, programLogTail, repoRoot, scenarioDir, standinDir, startProgram, startService } from "./harness.mjs";

const CHROMIUM = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
const PROGRAM = process.env.QM_PROGRAM ?? join(repoRoot, "build", "quillmark");
const CHATS = 2_000;
const MESSAGES = 200_000;
const FIRST_ROWS = 200;
// What Chromium sends in Accept-Encoding with the page's calls.
const BROWSER_ENCODINGS = "gzip, deflate, br, zstd";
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
  // At the program's own log level: the tests' debug level adds diagnostic scans of the
  // backup to the counts that a person's program never runs.
  const program = await startProgram({ exe: PROGRAM, home, service, scenario, env: { QUILLMARK_LOG: "info" } });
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
  await page.addInitScript(() => {
    window.__qmLong = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__qmLong.push({ start: e.startTime, end: e.startTime + e.duration });
    }).observe({ type: "longtask", buffered: true });
  });
  page.setDefaultTimeout(120_000);
  await page.goto(program.url);
  await page.getByLabel("Email").fill(user.email);
  await page.getByLabel("Password", { exact: true }).fill(user.password);
  await page.getByRole("button", { name: "Sign in to Quillmark" }).click();
  // A new account goes on to the search for phones, which moves on to the device screen
  // as soon as the phone is ready (too soon to wait for the search's own heading).
  await page.getByText("Device found").waitFor();

  // From inside the page: the moment the chooser's route arrives (its summary heading),
  // straight on to the chooser, then the first rows and the counted full list. The
  // caption of the iMessage table reads "… · counting…" until the counts are in; the
  // number of chats it shows is what the listing found, fewer than the generated rows
  // when some are empty.
  await page.evaluate(
    ({ want }) => {
      const marks = (window.__qmBench = {});
      const table = () => document.querySelector('[data-testid="chat-table-imessage"]');
      // The route's first render is seen as soon as it reaches the document, before the
      // screen's effects send their calls and before the next frame.
      const arrival = new MutationObserver(() => {
        if ([...document.querySelectorAll("h1")].some((h) => h.textContent === "New content found")) {
          marks.arrived = performance.now();
          marks.arrivedWall = Date.now();
          arrival.disconnect();
        }
      });
      arrival.observe(document.body, { childList: true, subtree: true, characterData: true });
      const tick = () => {
        const now = performance.now();
        const go = [...document.querySelectorAll("button")].find((b) => b.textContent === "Choose What to Braid" || b.textContent === "Review Available Threads");
        if (go && marks.arrived !== undefined) go.click();
        const rows = table()?.querySelectorAll('[data-testid="chat-row"]').length ?? 0;
        const caption = document.querySelector('[data-testid="chat-selected-imessage"]')?.textContent ?? "";
        marks.rows = rows;
        marks.caption = caption;
        if (marks.arrived !== undefined && marks.first === undefined && rows >= want) marks.first = now;
        if (marks.arrived !== undefined && marks.full === undefined && rows > 0 && caption !== "" && !caption.includes("counting")) marks.full = now;
        if (marks.full === undefined || marks.first === undefined) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    },
    { want: FIRST_ROWS },
  );
  // Each command the page sends, with its start and end in wall time, to show where the
  // time to the first rows goes.
  const calls = [];
  page.on("requestfinished", (r) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(r.url());
    if (m) calls.push({ name: m[1], start: r.timing().startTime, end: Date.now() });
  });
  // With QM_BENCH_PERF=1 the page's main thread is sampled too, to show what it spends
  // its time on between the answers and the rows.
  const perf = process.env.QM_BENCH_PERF === "1";
  const profiler = perf ? await browser.newCDPSession(page) : null;
  if (profiler) {
    await profiler.send("Profiler.enable");
    await profiler.send("Profiler.setSamplingInterval", { interval: 200 });
    await profiler.send("Profiler.start");
  }
  await page.getByRole("button", { name: `Connect ${demo.devices[0].name}` }).click();
  try {
    await page.waitForFunction(() => window.__qmBench.full !== undefined && window.__qmBench.first !== undefined, null, { timeout: 300_000, polling: 100 });
  } catch (e) {
    const seen = await page.evaluate(() => window.__qmBench).catch(() => ({}));
    throw new Error(`the chooser did not show its lists within 5 minutes; marks seen: ${JSON.stringify(seen)}`);
  }
  const marks = await page.evaluate(() => window.__qmBench);
  // The page's clock just before the profile ends, to find the marks in the profile.
  const stopAt = await page.evaluate(() => performance.now());
  const cpuProfile = profiler ? (await profiler.send("Profiler.stop")).profile : null;

  // The floor: the same two commands over the same bridge, with curl. The program keeps
  // each listing for as long as the backup's Manifest.db is unchanged, and the page has
  // just filled that cache; a new modification time makes each call list afresh, as the
  // page's calls did.
  const backupPath = (await program.call("list_existing_backups")).body[0].backupPath;
  const manifest = join(backupPath, "Manifest.db");
  let touched = (await stat(manifest)).mtimeMs / 1000;
  const curl = async (name, encodings = null) => {
    touched += 1;
    await utimes(manifest, touched, touched);
    const asked = encodings ? ["-H", `Accept-Encoding: ${encodings}`] : [];
    const r = spawnSync(
      "curl",
      ["-s", ...asked, "-o", join(work, `${name}.json`), "-w", "%{http_code} %{time_total}", "-X", "POST", "-H", "Content-Type: application/json", "-H", `X-Quillmark-Token: ${program.token}`, "--data", JSON.stringify({ backupPath }), `${program.origin}/ipc/${name}`],
      { encoding: "utf8" },
    );
    const [code, seconds] = r.stdout.split(" ");
    if (r.status !== 0 || code !== "200") throw new Error(`curl ${name} failed (${code}): ${r.stderr}`);
    return Number(seconds) * 1000;
  };
  const floorNames = Math.min(await curl("list_backup_chat_names"), await curl("list_backup_chat_names"), await curl("list_backup_chat_names"));
  const floorFull = Math.min(await curl("list_backup_chats"), await curl("list_backup_chats"), await curl("list_backup_chats"));
  // The same calls with the encodings the browser offers: what the bridge adds on top
  // of the command when it compresses the answer.
  const asBrowser = Math.min(await curl("list_backup_chat_names", BROWSER_ENCODINGS), await curl("list_backup_chat_names", BROWSER_ENCODINGS));
  const listed = JSON.parse(await readFile(join(work, "list_backup_chats.json"), "utf8"));
  const shown = listed.imessage.filter((c) => (c.messageCount ?? 0) > 0 || (c.mediaCount ?? 0) > 0).length;
  if (!marks.caption.includes(`of ${shown} selected`)) throw new Error(`the chooser shows "${marks.caption}", the listing ${shown} chats`);

  // Every chat scrolled into the table, then the heap after a collection.
  const rows = page.locator('[data-testid="chat-table-imessage"] [data-testid="chat-row"]');
  for (let n = await rows.count(); n < shown; n = await rows.count()) {
    await page.locator('[data-testid="chat-table-imessage"] .more-row').scrollIntoViewIfNeeded();
    await page.waitForFunction((before) => document.querySelectorAll('[data-testid="chat-table-imessage"] [data-testid="chat-row"]').length > before, n);
  }
  const cdp = await browser.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const heap = (await cdp.send("Runtime.getHeapUsage")).usedSize / (1024 * 1024);

  const first = marks.first - marks.arrived;
  const full = marks.full - marks.arrived;
  console.log(`first 200 rows: ${ms(first)}  floor list_backup_chat_names ${ms(floorNames)}  ratio ${(first / floorNames).toFixed(2)}  goal ≤ ${ms(floorNames + 150)}`);
  console.log(`full list:      ${ms(full)}  floor list_backup_chats ${ms(floorFull)}  ratio ${(full / floorFull).toFixed(2)}  goal ≤ ${ms(floorFull + 300)}`);
  console.log(`list_backup_chat_names with the browser's Accept-Encoding: ${ms(asBrowser)} (${(asBrowser / floorNames).toFixed(2)} × the floor)`);
  console.log("the page's commands after arriving (start → end, ms from arrival):");
  for (const c of calls.filter((c) => c.end >= marks.arrivedWall && c.end <= marks.arrivedWall + full + 1000).sort((a, b) => a.start - b.start))
    console.log(`  ${c.name.padEnd(32)} ${ms(c.start - marks.arrivedWall).padStart(9)} → ${ms(c.end - marks.arrivedWall).padStart(9)}`);
  if (process.env.QM_BENCH_PERF === "1") {
    const diag = await page.evaluate((t0) => ({
      resources: performance
        .getEntriesByType("resource")
        .filter((e) => e.name.includes("/ipc/") && e.responseEnd >= t0)
        .map((e) => `${e.name.replace(/.*\/ipc\//, "")} sent ${(e.requestStart - t0).toFixed(0)} firstByte ${(e.responseStart - t0).toFixed(0)} end ${(e.responseEnd - t0).toFixed(0)}`),
      long: (window.__qmLong ?? []).filter((l) => l.end >= t0).map((l) => `long task ${(l.start - t0).toFixed(0)} → ${(l.end - t0).toFixed(0)}`),
    }), marks.arrived);
    console.log(`arrived at ${new Date(marks.arrivedWall).toISOString()}`);
    if (cpuProfile) console.log(hotFunctions(cpuProfile, marks, stopAt, 25));
    console.log([...diag.resources, ...diag.long].join("\n"));
    const log = await programLogTail(home, 100_000);
    console.log(log.split("\n").filter((l) => l.includes("[PERF]") || l.includes("== ")).join("\n"));
  }
  console.log(`JS heap after scrolling all ${shown} chats: ${heap.toFixed(1)} MB  goal < 150 MB`);
}

/**
 * The functions the page's main thread spent the most time in (by self time) from its
 * arrival on the chooser to the first rows, from a CPU profile of the page.
 */
function hotFunctions(profile, marks, stopAt, count) {
  // Sample times are microseconds on the profile's own clock, whose end is the moment
  // the page's clock read `stopAt`.
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const times = [];
  let t = profile.startTime;
  for (const d of profile.timeDeltas) times.push((t += d));
  const from = profile.endTime - (stopAt - marks.arrived) * 1000;
  const to = profile.endTime - (stopAt - marks.first) * 1000;
  const self = new Map();
  let total = 0;
  profile.samples.forEach((id, i) => {
    if (times[i] < from || times[i] > to) return;
    const n = byId.get(id);
    const f = n.callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + 1);
    total += 1;
  });
  const rows = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, count);
  return [`main thread from arrival to the first rows: ${total} samples`, ...rows.map(([k, n]) => `  ${((100 * n) / Math.max(total, 1)).toFixed(1).padStart(5)}%  ${k}`)].join("\n");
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
