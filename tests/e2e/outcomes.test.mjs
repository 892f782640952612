// Honest outcomes on the file-system shapes people have, with the real server and encoders: an
// output name already taken by another file, a hard-linked original that does not get smaller,
// a linked image compressed in place, and target sizes that cannot be met. After every case
// every original exists with its bytes (by checksum): at its path, or as a backup in the cache
// while its image is compressed. Each case is bounded in seconds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, linkSync, rmSync, statSync, symlinkSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startServer, tempDir as harnessTempDir } from "./harness.mjs";

// Every folder a case makes is removed at the end.
const made = [];
const tempDir = (prefix) => {
  const d = harnessTempDir(prefix);
  made.push(d);
  return d;
};

const convert = (...args) => execFileSync("convert", args);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (p) => createHash("sha256").update(readFileSync(p)).digest("hex");
const SUCCESS = 1;
const FAILED = 2;

function walk(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? walk(p) : [p];
  });
}

// Targets that cannot be met: the not-found code with the latest size reached, which is above
// the request, and the file untouched.
const unreachable = [
  {
    name: "a JPEG whose EXIF block alone exceeds the target",
    file: "exif.jpg",
    make: (p) => {
      convert("-seed", "3", "-size", "400x300", "plasma:fractal", "-quality", "90", p);
      execFileSync("exiftool", ["-q", "-overwrite_original", `-UserComment=${"x".repeat(50000)}`, p]);
    },
    targetSize: 20000,
  },
  {
    name: "a GIF of many frames",
    file: "many.gif",
    // 150 frames of distinct solid colours: no two frames merge at any scale, and each frame
    // costs its header even at one pixel, so the GIF never gets near the target.
    make: (p) => {
      const colors = Array.from({ length: 150 }, (_, i) => `xc:rgb(${(i * 37) % 256},${(i * 91) % 256},${(i * 13) % 256})`);
      convert("-delay", "5", "-size", "60x45", ...colors, p);
    },
    targetSize: 3000,
  },
];

describe("outcomes on occupied names, links and unreachable targets", () => {
  let s;
  let events;
  let progress;
  let fixtures;
  before(async () => {
    // The fixtures that take time are made before the server runs.
    fixtures = tempDir("vok-fixtures-");
    for (const c of unreachable) c.make(path.join(fixtures, c.file));
    s = await startServer();
    events = [];
    const abort = new AbortController();
    // The reply's headers come once the subscriber slot is taken: from then on no event is missed.
    let subscribed;
    const headed = new Promise((r) => (subscribed = r));
    progress = {
      abort: () => abort.abort(),
      done: (async () => {
        try {
          const options = { signal: abort.signal, onHeader: () => subscribed() };
          for await (const m of s.client.compressProgress({}, options)) events.push(m);
        } catch {
          // aborted at the end
        }
      })(),
    };
    await headed;
  });
  after(async () => {
    progress.abort();
    await progress.done;
    await s.stop();
    for (const d of made) rmSync(d, { recursive: true, force: true });
  });

  // Every original (path -> checksum) is somewhere: at its path, or in the cache's backups.
  function originalsKept(originals, when) {
    const backups = new Set(walk(path.join(s.cacheDir, "backup")).map(sha));
    for (const [p, want] of originals) {
      const here = existsSync(p) && sha(p) === want;
      assert.ok(here || backups.has(want), `${when}: the original of ${p} is lost`);
    }
  }

  async function include(paths) {
    let last;
    for await (const m of s.client.include({ paths })) last = m;
    return last.images;
  }

  // Compresses one image with `options` and returns its outcome event.
  async function compress(id, options) {
    const from = events.length;
    await s.client.compress({ ids: [id], options });
    const end = performance.now() + 60000;
    for (;;) {
      const outcome = events.slice(from).find((e) => e.id === id && e.status !== 0);
      if (outcome) return outcome;
      assert.ok(performance.now() < end, `no outcome for image ${id}`);
      await sleep(30);
    }
  }

  // A photo the encoder shrinks, and one it cannot (a JPEG of very low quality grows when it
  // is encoded again at the encoder's own quality).
  const shrinks = (p, seed = "1") =>
    convert("-seed", seed, "-size", "640x480", "plasma:fractal", "-quality", "97", p);
  const grows = (p, seed = "2") =>
    convert("-seed", seed, "-size", "640x480", "plasma:fractal", "-quality", "3", p);

  // An output name taken by another photo: each mode of compression into that folder, then a
  // Restore. The other photo is backed up before it is replaced and comes back with Restore.
  const occupiedCases = [
    { name: "into a folder", options: {}, outName: "x.jpg" },
    { name: "WebP into a folder", options: { format: "webp_lossy" }, outName: "x.jpg.webp" },
    { name: "target size into a folder", options: { targetSize: 40000n }, outName: "x.jpg" },
  ];
  for (const c of occupiedCases) {
    test(`occupied output name, ${c.name}: compress, then restore`, async () => {
      const root = tempDir("vok-occupied-");
      const src = path.join(root, "src");
      const out = path.join(root, "out");
      mkdirSync(src);
      mkdirSync(out);
      shrinks(path.join(src, "x.jpg"));
      shrinks(path.join(out, c.outName), "9");
      const originals = new Map([path.join(src, "x.jpg"), path.join(out, c.outName)].map((p) => [p, sha(p)]));
      const [img] = await include([src]);
      const outcome = await compress(img.id, { ...c.options, outputDir: out });
      assert.equal(outcome.status, SUCCESS, outcome.error);
      const result = path.join(out, c.outName);
      assert.notEqual(sha(result), originals.get(result), "the result takes the name");
      assert.equal(statSync(result).size, Number(outcome.compressedSize));
      originalsKept(originals, "compressed");
      assert.match(s.output(), new RegExp(`${result.replace(/[.]/g, "\\.")} holds a file this image did not write`));
      assert.equal((await s.client.restore({ ids: [img.id] })).success, true);
      for (const [p, want] of originals) assert.equal(sha(p), want, `${p} after restore`);
      assert.deepEqual(readdirSync(out), [c.outName]);
      assert.deepEqual(readdirSync(src), ["x.jpg"]);
      await s.client.remove({ ids: [img.id] });
    });
  }

  test("occupied output name with a result that is not smaller: nothing is touched", async () => {
    const root = tempDir("vok-occupied-larger-");
    const src = path.join(root, "src");
    const out = path.join(root, "out");
    mkdirSync(src);
    mkdirSync(out);
    grows(path.join(src, "x.jpg"));
    shrinks(path.join(out, "x.jpg"), "9");
    const before = statSync(path.join(out, "x.jpg"));
    const originals = new Map([path.join(src, "x.jpg"), path.join(out, "x.jpg")].map((p) => [p, sha(p)]));
    const [img] = await include([src]);
    const outcome = await compress(img.id, { outputDir: out });
    assert.equal(outcome.status, FAILED);
    assert.equal(outcome.error, "COMPRESS_LARGER");
    for (const [p, want] of originals) assert.equal(sha(p), want, `${p} after COMPRESS_LARGER`);
    assert.equal(statSync(path.join(out, "x.jpg")).ino, before.ino);
    assert.deepEqual(readdirSync(out), ["x.jpg"]);
    // A Restore of an image that is not compressed changes nothing either.
    await s.client.restore({ ids: [img.id] });
    for (const [p, want] of originals) assert.equal(sha(p), want, `${p} after restore`);
    await s.client.remove({ ids: [img.id] });
  });

  test("free output name with a result that is not smaller: the result stays there, the original untouched", async () => {
    const root = tempDir("vok-free-larger-");
    const src = path.join(root, "src");
    const out = path.join(root, "out");
    mkdirSync(src);
    mkdirSync(out);
    grows(path.join(src, "x.jpg"));
    const original = sha(path.join(src, "x.jpg"));
    const [img] = await include([src]);
    const outcome = await compress(img.id, { outputDir: out });
    assert.equal(outcome.status, FAILED);
    assert.equal(outcome.error, "COMPRESS_LARGER");
    assert.equal(sha(path.join(src, "x.jpg")), original);
    assert.deepEqual(readdirSync(out), ["x.jpg"], "the result is kept under its own name");
    assert.ok(statSync(path.join(out, "x.jpg")).size >= statSync(path.join(src, "x.jpg")).size);
    assert.deepEqual(readdirSync(src), ["x.jpg"]);
    // Not compressed: a Restore has nothing to undo and leaves the kept file where it is.
    const reply = await s.client.restore({ ids: [img.id] });
    assert.deepEqual(reply.outcomes.map((o) => o.outcome), [4 /* NOT_COMPRESSED */]);
    assert.deepEqual(readdirSync(out), ["x.jpg"]);
    await s.client.remove({ ids: [img.id] });
  });

  test("hard-linked original with COMPRESS_LARGER: the same inode, its links kept", async () => {
    const root = tempDir("vok-hardlink-");
    const a = path.join(root, "a");
    const b = path.join(root, "b");
    mkdirSync(a);
    mkdirSync(b);
    grows(path.join(a, "h.jpg"));
    linkSync(path.join(a, "h.jpg"), path.join(b, "h-link.jpg"));
    const before = statSync(path.join(a, "h.jpg"));
    const want = sha(path.join(a, "h.jpg"));
    const [img] = await include([a]);
    const outcome = await compress(img.id, {});
    assert.equal(outcome.status, FAILED);
    assert.equal(outcome.error, "COMPRESS_LARGER");
    const now = statSync(path.join(a, "h.jpg"));
    assert.equal(now.ino, before.ino);
    assert.equal(now.nlink, 2);
    assert.equal(now.uid, before.uid);
    assert.equal(now.mode, before.mode);
    assert.equal(statSync(path.join(b, "h-link.jpg")).ino, before.ino);
    assert.equal(sha(path.join(a, "h.jpg")), want);
    assert.deepEqual(readdirSync(a), ["h.jpg"]);
    await s.client.remove({ ids: [img.id] });
  });

  test("linked image compressed in place: the link stays a link, its target holds the result", async () => {
    const root = tempDir("vok-linked-");
    const real = path.join(root, "real");
    const links = path.join(root, "s");
    mkdirSync(real);
    mkdirSync(links);
    shrinks(path.join(real, "real.jpg"));
    symlinkSync("../real/real.jpg", path.join(links, "link.jpg"));
    const want = sha(path.join(real, "real.jpg"));
    const [img] = await include([links]);
    assert.equal(img.path, path.join(links, "link.jpg"));
    const outcome = await compress(img.id, {});
    assert.equal(outcome.status, SUCCESS, outcome.error);
    assert.ok(lstatSync(path.join(links, "link.jpg")).isSymbolicLink());
    assert.equal(readlinkSync(path.join(links, "link.jpg")), "../real/real.jpg");
    assert.notEqual(sha(path.join(real, "real.jpg")), want);
    assert.equal(statSync(path.join(real, "real.jpg")).size, Number(outcome.compressedSize));
    originalsKept(new Map([[path.join(real, "real.jpg"), want]]), "compressed");
    assert.equal((await s.client.restore({ ids: [img.id] })).success, true);
    assert.ok(lstatSync(path.join(links, "link.jpg")).isSymbolicLink());
    assert.equal(sha(path.join(real, "real.jpg")), want);
    assert.deepEqual(readdirSync(links), ["link.jpg"]);
    assert.deepEqual(readdirSync(real), ["real.jpg"]);
    // And again: a second round is no COMPRESS_LARGER.
    const again = await compress(img.id, {});
    assert.equal(again.status, SUCCESS, again.error);
    assert.ok(lstatSync(path.join(links, "link.jpg")).isSymbolicLink());
    assert.equal((await s.client.restore({ ids: [img.id] })).success, true);
    assert.equal(sha(path.join(real, "real.jpg")), want);
    await s.client.remove({ ids: [img.id] });
  });

  for (const c of unreachable) {
    test(`target size that cannot be met: ${c.name}`, async () => {
      const dir = tempDir("vok-unreachable-");
      const file = path.join(dir, c.file);
      copyFileSync(path.join(fixtures, c.file), file);
      const want = sha(file);
      const before = statSync(file);
      assert.ok(before.size > c.targetSize);
      const [img] = await include([dir]);
      const outcome = await compress(img.id, { targetSize: BigInt(c.targetSize) });
      assert.equal(outcome.status, FAILED, `delivered as ${outcome.status} with ${outcome.compressedSize} bytes`);
      const m = /^TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,(\d+)$/.exec(outcome.error);
      assert.ok(m, outcome.error);
      assert.ok(Number(m[1]) > c.targetSize, `latest size ${m[1]}`);
      assert.equal(sha(file), want);
      assert.equal(statSync(file).ino, before.ino);
      assert.deepEqual(readdirSync(dir), [c.file]);
      await s.client.remove({ ids: [img.id] });
    });
  }

  test("a target size near 2^64 is refused, the file untouched", async () => {
    const dir = tempDir("vok-huge-target-");
    const file = path.join(dir, "x.jpg");
    shrinks(file);
    const want = sha(file);
    const [img] = await include([dir]);
    const outcome = await compress(img.id, { targetSize: 18446744073709551615n });
    assert.equal(outcome.status, FAILED);
    assert.equal(outcome.error, "TARGET_SIZE_TOO_LARGE");
    assert.equal(sha(file), want);
    assert.deepEqual(readdirSync(dir), ["x.jpg"]);
    await s.client.remove({ ids: [img.id] });
  });
});
