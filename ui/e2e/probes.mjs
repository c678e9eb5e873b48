// The bridge as other pages in the same browser reach it. The browser holds the page's
// cookie (the real page was opened first), and then:
//  - a page on another loopback port sends a fetch, a form, an event stream and an image
//    of /local to the bridge;
//  - a rebinding name (Chromium's --host-resolver-rules maps it to 127.0.0.1) serves a
//    page on the bridge's own port, whose requests then go to the bridge under that name.
// Every one of them is answered 403, and none leaves a trace: the backup folder, the
// sign-in, the exported logs and the run history are as they were.
// Imported by run.mjs, so `npm run e2e` runs it with the others.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { makeHome, repoRoot, scenarioDir, startProgram, startService } from "./harness.mjs";

const CHROMIUM = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
const PROGRAM = process.env.QM_PROGRAM ?? join(repoRoot, "build", "quillmark");
const REBIND = "rebind.quillmark.test";

/** The requests another page makes; `base` is "" on a rebound page, the bridge's origin elsewhere. */
function attackPage(base, paths) {
  const j = (v) => JSON.stringify(v);
  return `<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="f" method="POST" enctype="text/plain" action=${j(`${base}/ipc/logout`)} target="sink">
  <input name='{"a":"' value='"}'>
</form>
<img src=${j(`${base}/local?path=${encodeURIComponent(paths.photo)}`)}>
<script>
  const post = (name, args) =>
    fetch(${j(base)} + "/ipc/" + name, { method: "POST", mode: "no-cors", credentials: "include", headers: { "Content-Type": "text/plain" }, body: JSON.stringify(args) }).catch(() => {});
  post("set_backup_dir", { path: ${j(paths.elsewhere)} });
  post("export_logs", { destinationPath: ${j(paths.stolen)} });
  post("sync_all_sources", { backupPath: ${j(paths.backups)}, selection: { imessage: true }, mode: "forward" });
  post("logout", {});
  new EventSource(${j(base)} + "/ipc/events", { withCredentials: true });
  document.getElementById("f").submit();
</script></body></html>`;
}

/**
 * Follows, through the browser's own network events, the page's requests to `origin`
 * whose path is one of `paths`, and gives each one's status as the bridge answered and
 * the headers the browser really sent (cookie included). A response the browser then
 * keeps from the page (an image of JSON, a refused event stream) still shows here.
 * Resolves once every path has been answered.
 */
async function bridgeOutcomes(page, origin, paths, ms = 30_000) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const urls = new Map();
  const sent = new Map();
  const status = new Map();
  const seen = new Map();
  let finish;
  let fail;
  const done = new Promise((resolve, reject) => {
    finish = resolve;
    fail = reject;
  });
  const timer = setTimeout(() => fail(new Error(`answers seen: ${JSON.stringify([...seen])}; requests: ${JSON.stringify([...urls.values()])}; statuses: ${JSON.stringify([...status])}`)), ms);
  const check = (id) => {
    if (!urls.has(id) || !sent.has(id) || !status.has(id)) return;
    const u = new URL(urls.get(id));
    const key = u.origin === origin ? paths.find((p) => u.pathname === p) : undefined;
    if (!key || seen.has(key)) return;
    seen.set(key, { status: status.get(id), headers: sent.get(id) });
    if (seen.size === paths.length) {
      clearTimeout(timer);
      finish(seen);
    }
  };
  const lower = (h) => Object.fromEntries(Object.entries(h).map(([k, v]) => [k.toLowerCase(), v]));
  cdp.on("Network.requestWillBeSent", (e) => {
    urls.set(e.requestId, e.request.url);
    check(e.requestId);
  });
  cdp.on("Network.requestWillBeSentExtraInfo", (e) => {
    sent.set(e.requestId, lower(e.headers));
    check(e.requestId);
  });
  cdp.on("Network.responseReceivedExtraInfo", (e) => {
    status.set(e.requestId, e.statusCode);
    check(e.requestId);
  });
  return { done };
}

const PATHS = ["/ipc/set_backup_dir", "/ipc/export_logs", "/ipc/sync_all_sources", "/ipc/logout", "/ipc/events", "/local"];

describe("other pages reaching the bridge", () => {
  let service, browser, profile, home, program, other, user, paths;
  const cleanups = [];

  before(async () => {
    assert.ok(existsSync(PROGRAM), `the program ${PROGRAM} is missing`);
    service = await startService();
    cleanups.push(() => service.stop());
    home = await makeHome("probes");
    cleanups.push(() => home.remove());
    program = await startProgram({ exe: PROGRAM, home, service, scenario: join(scenarioDir, "demo.json") });
    cleanups.push(() => program.stop());
    profile = await mkdtemp(join(tmpdir(), "qm-e2e-probes-profile-"));
    cleanups.push(() => rm(profile, { recursive: true, force: true }));
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      // The browser's own private-network checks are off: the bridge must refuse these
      // requests by itself, whatever browser or web view sends them.
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        `--host-resolver-rules=MAP ${REBIND} 127.0.0.1`,
        "--disable-features=BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults",
      ],
    });
    cleanups.push(() => browser.close());

    paths = {
      elsewhere: join(home.dir, "elsewhere"),
      stolen: join(home.dir, "stolen-logs.zip"),
      backups: join(home.dir, "backups"),
      photo: join(home.dir, "photo.jpg"),
    };
    await writeFile(paths.photo, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x4a, 0x50, 0x45, 0x47]));

    // The person's own page, signed in: the browser now holds the bridge's cookie.
    user = { email: `probes-${Date.now()}@quillmark.test`, password: "probe-pass-1", first_name: "Pat", last_name: "Lee" };
    await service.seedUser(user);
    const page = await browser.newPage();
    await page.goto(program.url);
    await page.getByLabel("Email").fill(user.email);
    await page.getByLabel("Password", { exact: true }).fill(user.password);
    await page.getByRole("button", { name: "Sign in to Quillmark" }).click();
    // Signed in: on the search for phones, or already past it on the device screen (the
    // demo phone is ready at once), or on the history.
    await page
      .getByRole("heading", { name: "Looking for devices" })
      .or(page.getByRole("heading", { name: "Sync history" }))
      .or(page.getByText("Device found"))
      .first()
      .waitFor();
    const cookies = await browser.cookies(program.origin);
    assert.ok(cookies.some((c) => c.name === "quillmark_token" && c.sameSite === "Strict" && c.httpOnly), "the page holds the bridge's cookie");

    // A page on another loopback port, served by a plain server.
    other = createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      // Under the rebinding name the page sends its requests to the bridge under it too.
      const rebound = (req.headers.host ?? "").startsWith(`${REBIND}:`);
      res.end(attackPage(rebound ? `http://${REBIND}:${new URL(program.origin).port}` : program.origin, paths));
    });
    await new Promise((r) => other.listen(0, "127.0.0.1", r));
    cleanups.push(() => {
      other.closeAllConnections();
      return new Promise((r) => other.close(r));
    });
  });

  after(async () => {
    for (const c of cleanups.reverse()) {
      try {
        await c();
      } catch (e) {
        console.error("cleanup failed:", e);
      }
    }
  });

  async function state() {
    const session = await program.call("get_current_session");
    const dir = await program.call("get_backup_dir");
    const runs = await program.call("list_sync_runs");
    const pushed = (await service.requests("sync-runs")).filter((r) => r.method === "POST");
    return { session: session.body, dir: dir.body, runs: runs.body, runsPushed: pushed.length };
  }

  async function assertNoTrace(beforeState) {
    assert.deepEqual(await state(), beforeState, "nothing changed");
    assert.equal(existsSync(paths.elsewhere), false, "no backup folder made");
    assert.equal(existsSync(paths.stolen), false, "no logs exported");
  }

  it("a page on another loopback port gets 403 for fetch, form, event stream and image, with no trace", async () => {
    const start = await state();
    assert.notEqual(start.session, null, "signed in before the probes");
    const page = await browser.newPage();
    const outcomes = await bridgeOutcomes(page, program.origin, PATHS);
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const seen = await outcomes.done;
    for (const p of PATHS) {
      const { status, headers } = seen.get(p);
      assert.equal(status, 403, `${p}: ${status}`);
      // The browser did send the person's cookie: the bridge refused it all the same.
      assert.match(headers.cookie ?? "", /quillmark_token=/, `${p} went with the cookie`);
    }
    await page.close();
    await assertNoTrace(start);
  });

  it("a rebinding name gets 403 for the page itself and for everything a page under it sends", async () => {
    const start = await state();
    const port = new URL(program.origin).port;
    const rebound = `http://${REBIND}:${port}`;
    const page = await browser.newPage();
    // The bridge's own page under the rebinding name: refused, so no script of the
    // attacker's ever runs in the bridge's origin.
    const own = await page.goto(`${rebound}/`);
    assert.equal(own.status(), 403);
    // A page under the name on another port, sending everything to the bridge's port.
    const outcomes = await bridgeOutcomes(page, rebound, PATHS);
    await page.goto(`http://${REBIND}:${other.address().port}/`);
    const seen = await outcomes.done;
    for (const p of PATHS) assert.equal(seen.get(p).status, 403, `${p}: ${seen.get(p).status}`);
    await page.close();
    await assertNoTrace(start);
  });
});
