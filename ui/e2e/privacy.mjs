// The privacy sweep of the end-to-end run. While the tests run, every program's log
// files and standard error are kept before its home goes, with an "export_logs" zip it
// made and the text each page showed when its test ended; afterwards none of them may
// hold:
//  - a typed password (sign-in, wrong or right) or a phone's backup password;
//  - any 12-character piece of a token the service issued or of a launch token;
//  - the signature of a signed storage link the service answered (also when the
//    answer could not be decoded and wrote its links with "\/");
//  - a phone's serial number or this machine's host name;
//  - a coordinate planted in the generated backup's photos: in full, or latitude and
//    longitude on one line to 3 decimals;
//  - a phone's UDID, except in the `udid` field of a line and in backup-folder paths.
// run.mjs feeds it what the tests type and start, and runs the sweep after them.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { cp, mkdir, mkdtemp, readdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import { hostname, tmpdir } from "node:os";
import { join } from "node:path";

const kept = await mkdtemp(join(tmpdir(), "qm-e2e-privacy-"));
const passwords = new Set();
const launchTokens = new Set();
const serials = new Set();
const udids = new Set();
const coordinates = [];
let count = 0;
let keepOnFailure = false;

async function filesUnder(dir) {
  const out = [];
  if (!existsSync(dir)) return out;
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...(await filesUnder(p)));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

/** Every 12-character piece of `secret` (the whole of a shorter one). */
function pieces(secret) {
  if (secret.length <= 12) return [secret];
  const out = [];
  for (let i = 0; i + 12 <= secret.length; i += 1) out.push(secret.slice(i, i + 12));
  return out;
}

/** A coordinate's texts: in full (as planted), and to 3 decimals cut off or rounded. */
function coordinateTexts(value) {
  const abs = Math.abs(value);
  return { full: String(abs), short: [...new Set([(Math.trunc(abs * 1000) / 1000).toFixed(3), abs.toFixed(3)])] };
}

/** Whether `text` holds `needle` as the start of a number. */
function holdsNumber(text, needle) {
  return new RegExp(`(?<![0-9.])${needle.replace(/\./g, "\\.")}`).test(text);
}

/** `text` without the places a UDID may stand: the `udid` field and path segments. */
function withoutAllowedUdids(text, udid) {
  const u = udid.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  // The field as a line writes it (udid=U), as JSON ("udid":"U", quotes escaped when the
  // JSON is itself a logged value) and in a logged record (udid: "U").
  return text
    .replace(new RegExp(`\\budid\\\\?"?\\s*[:=]\\s*\\\\?"?${u}`, "g"), "")
    .replace(new RegExp(`[/\\\\]${u}(?=[/\\\\"'\\s.]|$)`, "gm"), "");
}

export const privacy = {
  /** A password a test typed or the service holds for a seeded account. */
  password(p) {
    if (p) passwords.add(p);
  },
  /** The phones of a sidecar scenario: their UDIDs, serial numbers and backup passwords. */
  phones(devices) {
    for (const d of devices) {
      if (d.udid) udids.add(d.udid);
      if (d.serialNumber) serials.add(d.serialNumber);
      if (d.encryptionPassword) passwords.add(d.encryptionPassword);
    }
  },
  /** The coordinates a generated backup planted in its photos ({latitude, longitude}). */
  coordinates(list) {
    for (const c of list ?? []) coordinates.push(c);
  },
  /** Keeps the text a page shows (and its labels and tips) before the page closes. */
  shown(page) {
    return async () => {
      count += 1;
      const text = await page
        .evaluate(() => {
          const out = [document.body?.innerText ?? ""];
          for (const e of document.querySelectorAll("[title],[aria-label],[alt],[placeholder]"))
            for (const a of ["title", "aria-label", "alt", "placeholder"]) if (e.getAttribute(a)) out.push(e.getAttribute(a));
          return out.join("\n");
        })
        .catch(() => "");
      if (text) {
        await mkdir(join(kept, "pages"), { recursive: true });
        await writeFile(join(kept, "pages", `page-${count}.txt`), text);
      }
    };
  },
  /** A started program: its launch token, and an export of its logs while it runs. */
  launched(program) {
    launchTokens.add(program.token);
    return async () => {
      count += 1;
      const zip = join(kept, `export-${count}.zip`);
      // A program a test already ended exports nothing; its files are kept below.
      await program.call("export_logs", { destinationPath: zip }).catch(() => null);
    };
  },
  /** Copies a home's program logs and standard error before the home is removed. */
  keep(home) {
    return async () => {
      count += 1;
      const dir = join(kept, `home-${count}`);
      await mkdir(dir, { recursive: true });
      if (existsSync(home.programLog)) await cp(home.programLog, join(dir, "stderr.log"));
      const logs = join(home.config, "Quillmark", "logs");
      if (existsSync(logs)) await cp(logs, join(dir, "logs"), { recursive: true });
    };
  },
  /** Reads everything kept and checks it; `service` gives the tokens it issued. */
  async sweep(service) {
    const issued = new Set();
    const tokens = await service.admin("GET", "tokens");
    for (const t of [...(tokens.access ?? []), ...(tokens.refresh ?? [])]) issued.add(typeof t === "string" ? t : t.token);
    for (const r of await service.requests()) {
      const m = /^Bearer (\S+)$/i.exec(r.authorization ?? "");
      if (m) issued.add(m[1]);
    }
    const signatures = new Set();
    for (const l of (await service.admin("GET", "links")).links ?? []) {
      const m = /[?&]X-Amz-Signature=([^&]+)/i.exec(l.url);
      if (m) signatures.add(m[1]);
    }
    const texts = [];
    let zips = 0;
    for (const f of await filesUnder(kept)) {
      if (f.endsWith(".zip")) {
        zips += 1;
        const u = spawnSync("unzip", ["-p", f], { maxBuffer: 512 << 20 });
        assert.equal(u.status, 0, `${f} is a readable zip: ${u.stderr}`);
        const names = spawnSync("unzip", ["-Z1", f], { encoding: "utf8" }).stdout;
        texts.push({ where: f, text: names + u.stdout.toString("utf8") });
      } else if ((await stat(f)).size > 0) {
        texts.push({ where: f, text: await readFile(f, "utf8"), shown: f.startsWith(join(kept, "pages")) });
      }
    }
    assert.ok(texts.length > 0, "the run left logs to sweep");
    assert.ok(zips > 0, "at least one program exported its logs");
    assert.ok(issued.size > 0, "the service issued tokens during the run");
    assert.ok(signatures.size > 0 || coordinates.length === 0, "the syncs of the generated backup were answered with signed links");

    const host = hostname();
    const problems = [];
    // The first line holding it, with the secret itself masked, says where it leaked.
    const check = (where, text, what, needle) => {
      const at = needle ? text.indexOf(needle) : -1;
      if (at < 0) return;
      const start = text.lastIndexOf("\n", at) + 1;
      const end = text.indexOf("\n", at);
      const line = text.slice(start, end < 0 ? undefined : end).split(needle).join("<HERE>").slice(0, 300);
      problems.push(`${where}: ${what}: ${line}`);
    };
    for (const { where, text, shown } of texts) {
      for (const sig of signatures) check(where, text, "the signature of a signed link", sig);
      for (const c of coordinates) {
        const lat = coordinateTexts(c.latitude);
        const lon = coordinateTexts(c.longitude);
        check(where, text, "a planted latitude", lat.full);
        check(where, text, "a planted longitude", lon.full);
        for (const line of text.split("\n")) {
          const la = lat.short.find((n) => holdsNumber(line, n));
          const lo = lon.short.find((n) => holdsNumber(line, n));
          if (la && lo) problems.push(`${where}: a planted place to 3 decimals: ${line.slice(0, 300)}`);
        }
      }
      // The window shows the phone it works with (its name, UDID, serial number).
      if (shown) continue;
      for (const p of passwords) check(where, text, `a password (${p.length} characters)`, p);
      for (const t of issued) for (const piece of pieces(t)) check(where, text, "a piece of an issued token", piece);
      for (const t of launchTokens) for (const piece of pieces(t)) check(where, text, "a piece of a launch token", piece);
      for (const s of serials) check(where, text, "a serial number", s);
      if (host.length >= 4 && host !== "localhost") check(where, text, "the host name", host);
      for (const u of udids) check(where, withoutAllowedUdids(text, u), "a UDID outside its field and paths", u);
    }
    const unique = [...new Set(problems)];
    if (unique.length > 0) keepOnFailure = true;
    assert.deepEqual(unique, [], `secrets in the logs (kept in ${kept}):\n${unique.join("\n")}`);
  },
  async remove() {
    if (!keepOnFailure) await rm(kept, { recursive: true, force: true });
  },
};
