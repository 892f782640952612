// The kill test: a folder of pictures is compressed over and over (in place, to a target size,
// to WebP, into another folder) while the server is killed with SIGKILL at random moments and
// started again on the same cache (on a port of its own each time: a port the killed server
// held may linger). After each restart the folders are included again: every picture whose path
// does not hold its original comes back as a compressed image and is restored. The folder holds a link to a picture elsewhere, and
// the output folder a picture of the user's under the name a result takes. After every restart:
// every picture's path holds its original bytes or a complete result, every original can still
// be had (at its path or as a complete backup), the link is still a link (or gone with its WebP
// beside it), no temporary name is left, the journal is empty. At the end everything
// compresses and restores after inclusion. KILL_ROUNDS sets the number of kills (default 16),
// KILL_SEED the random sequence.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { compressAndWait, sanitizerReport, startServer, tempDir } from "./harness.mjs";

const ROUNDS = Number(process.env.KILL_ROUNDS ?? 16);
const SEED = Number(process.env.KILL_SEED ?? Date.now() % 100000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (b) => createHash("sha256").update(b).digest("hex");

// A small deterministic generator (mulberry32), so a failing sequence can be run again.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function walk(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? walk(p) : [p];
  });
}

// A whole picture of its format: the right signature and the format's last bytes present.
function complete(buf) {
  const b = buf;
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) return b[b.length - 2] === 0xff && b[b.length - 1] === 0xd9;
  if (b.length >= 12 && b.toString("latin1", 1, 4) === "PNG") return b.toString("latin1", b.length - 8, b.length - 4) === "IEND";
  if (b.length >= 6 && b.toString("latin1", 0, 3) === "GIF") return b[b.length - 1] === 0x3b;
  if (b.length >= 12 && b.toString("latin1", 0, 4) === "RIFF" && b.toString("latin1", 8, 12) === "WEBP") {
    return b.readUInt32LE(4) + 8 === b.length;
  }
  return false;
}

const TEMP_NAME = /(^|\/)([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|\.vok-copy-)/;

async function include(client, paths) {
  let last;
  for await (const m of client.include({ paths })) last = m;
  return last.images;
}

test("originals survive SIGKILL at any moment", { timeout: 20 * 60 * 1000 }, async () => {
  const rnd = random(SEED);
  const root = tempDir("vok-kill-");
  const dir = path.join(root, "photos");
  const out = path.join(root, "out");
  const webpDir = path.join(root, "webp-in-place");
  const linked = path.join(root, "linked");
  const cacheDir = path.join(root, "cache");
  mkdirSync(path.join(dir, "sub"), { recursive: true });
  mkdirSync(webpDir);
  mkdirSync(linked);
  mkdirSync(out);
  const convert = (...a) => execFileSync("convert", a);
  for (let i = 0; i < 4; i++) {
    convert("-size", "1200x900", `plasma:fractal`, "-seed", String(i), "-quality", "97", path.join(dir, `p${i}.jpg`));
    convert("-size", "700x500", "-seed", String(i), "plasma:fractal", path.join(dir, "sub", `q${i}.png`));
  }
  convert("-size", "300x200", "-seed", "7", "plasma:", path.join(dir, "sub", "a.gif"));
  convert("-size", "900x600", "-seed", "8", "plasma:fractal", "-quality", "95", path.join(webpDir, "w.jpg"));
  // A linked image (its file outside the included folders) and a picture of the user's at the
  // name the result of p1.jpg takes in the output folder.
  convert("-size", "800x600", "-seed", "9", "plasma:fractal", "-quality", "96", path.join(linked, "r.jpg"));
  symlinkSync("../linked/r.jpg", path.join(dir, "l.jpg"));
  convert("-size", "640x480", "-seed", "10", "plasma:fractal", "-quality", "93", path.join(out, "p1.jpg"));
  // The true originals: each must stay recoverable whatever happens.
  const originals = new Map(walk(root).map((p) => [p, sha(readFileSync(p))]));
  console.log(`kill test: seed ${SEED}, ${ROUNDS} rounds, ${originals.size} pictures`);

  function check(when) {
    const files = walk(root);
    const left = files.filter((p) => TEMP_NAME.test(p));
    assert.deepEqual(left, [], `${when}: temporary names left`);
    assert.deepEqual(walk(path.join(cacheDir, "journal")), [], `${when}: journal not empty`);
    const backups = new Set(walk(path.join(cacheDir, "backup")).map((p) => sha(readFileSync(p))));
    // The link is never replaced by a file: it is a link, or it went with a WebP made in place.
    const link = path.join(dir, "l.jpg");
    const linkThere = (() => {
      try {
        return lstatSync(link);
      } catch {
        return null;
      }
    })();
    assert.ok(linkThere ? linkThere.isSymbolicLink() : existsSync(`${link}.webp`), `${when}: ${link} is no longer a link`);
    for (const [p, want] of originals) {
      if (existsSync(p)) {
        const b = readFileSync(p);
        const isOriginal = sha(b) === want;
        assert.ok(isOriginal || complete(b), `${when}: ${p} holds neither its original nor a whole picture`);
        assert.ok(isOriginal || backups.has(want), `${when}: the original of ${p} is lost`);
      } else {
        // Only a WebP made in place takes the original's name away; the original is the backup.
        assert.ok(existsSync(`${p}.webp`) && complete(readFileSync(`${p}.webp`)), `${when}: ${p} is gone`);
        assert.ok(backups.has(want), `${when}: the original of ${p} is lost with its path`);
      }
    }
    for (const p of [...walk(out), ...files.filter((f) => f.endsWith(".webp"))]) {
      assert.ok(complete(readFileSync(p)), `${when}: result ${p} is not whole`);
    }
  }

  // Every picture of the included folders whose path does not hold its original is, after a
  // restart, a compressed image again (by the catalogue), and Restore brings the original back.
  async function reattachedAndRestored(s, when) {
    const images = await include(s.client, [dir, webpDir]);
    const byPath = new Map(images.map((i) => [i.path, i]));
    const compressed = images.filter((i) => i.compressedSize > 0n).map((i) => i.id);
    for (const [p, want] of originals) {
      if (!p.startsWith(dir + path.sep) && !p.startsWith(webpDir + path.sep)) continue;
      if (existsSync(p) && sha(readFileSync(p)) === want) continue;
      const img = byPath.get(p);
      assert.ok(img && img.compressedSize > 0n, `${when}: ${p} lost its original and came back as no compressed image`);
    }
    if (compressed.length > 0) assert.equal((await s.client.restore({ ids: compressed })).success, true);
    for (const [p, want] of originals) {
      if (!p.startsWith(dir + path.sep) && !p.startsWith(webpDir + path.sep)) continue;
      assert.ok(existsSync(p) && sha(readFileSync(p)) === want, `${when}: ${p} was not restored`);
    }
    return { images, restored: compressed.length };
  }

  const modes = [
    { name: "in place", options: {} },
    { name: "target size", options: { targetSize: 60000n } },
    { name: "WebP into a folder", options: { outputDir: out, format: "webp_lossy" } },
    { name: "into a folder", options: { outputDir: out } },
    { name: "WebP in place", options: { format: "webp_lossless" } },
  ];
  let killed = 0;
  let repairs = 0;
  let reattached = 0;
  const repaired = (srv) => (srv.output().match(/journal: removed/g) ?? []).length;
  for (let round = 0; round < ROUNDS; round++) {
    const started = performance.now();
    const s = await startServer({ cacheDir });
    const ready = performance.now() - started;
    assert.ok(ready < 5000, `round ${round}: the server took ${ready} ms to listen`);
    check(`after restart ${round}`);
    repairs += repaired(s);
    const mode = modes[round % modes.length];
    const { images, restored } = await reattachedAndRestored(s, `after restart ${round}`);
    reattached += restored;
    const ids = images.map((i) => i.id);
    await s.client.compress({ ids, options: mode.options });
    await sleep(Math.floor(rnd() * 1500));
    s.proc.kill("SIGKILL");
    await new Promise((r) => (s.proc.exitCode !== null || s.proc.signalCode !== null ? r() : s.proc.once("close", r)));
    assert.equal(sanitizerReport(s.errors()), null, `round ${round}: sanitizer report from the server`);
    killed++;
  }

  // After the last kill: everything compresses and restores again.
  const s = await startServer({ cacheDir });
  try {
    check("after the last restart");
    repairs += repaired(s);
    const last = await reattachedAndRestored(s, "after the last restart");
    reattached += last.restored;
    const images = last.images.filter((i) => i.path.startsWith(dir + path.sep));
    assert.ok(images.length > 0, "no image to compress after the last restart");
    const before = new Map(images.map((i) => [i.path, sha(readFileSync(i.path))]));
    const ids = images.map((i) => i.id);
    const outcomes = await compressAndWait(s.client, ids, {}, { timeoutMs: 120000 });
    for (const m of outcomes.values()) {
      assert.ok(m.status === 1 || /larger/i.test(m.error), `compression failed: ${m.error}`);
    }
    const done = [...outcomes.values()].filter((m) => m.status === 1).map((m) => m.id);
    assert.equal((await s.client.restore({ ids: done })).success, true);
    for (const [p, want] of before) assert.equal(sha(readFileSync(p)), want, `${p} not restored`);
    console.log(`kill test: ${killed} kills survived; ${done.length} of ${ids.length} compressed and restored afterwards; ${repairs} temporary names removed by the start-up repairs; ${reattached} results re-attached and restored after restarts`);
  } finally {
    await s.stop();
  }
  rmSync(root, { recursive: true, force: true });
});
