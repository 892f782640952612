// Compression to a target size end to end: the real server, the RPC Compress with a target size
// and the real encoders. Each result lands inside the window (90 to 100 % of the request) or the
// image fails with one of the search codes; nothing but the image is left in its folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startServer, tempDir } from "./harness.mjs";

const convert = (...args) => execFileSync("convert", args);
const identify = (p) => execFileSync("identify", ["-format", "%m %w %h\n", p]).toString().split("\n")[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const SEARCH_CODE = /^(TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND|TARGET_SIZE_BINARY_SEARCH_NOT_FOUND|NO_QUALITY_FOUND)(,\d+)?$/;

describe("target size", () => {
  let s;
  let src;
  let progress;
  let events;
  before(async () => {
    src = tempDir();
    convert("-seed", "11", "-size", "1600x1200", "plasma:fractal", "-blur", "0x1", "-quality", "92",
      path.join(src, "photo.jpg"));
    convert("-seed", "12", "-size", "640x480", "plasma:fractal", "-blur", "0x2", path.join(src, "art.png"));
    convert("-seed", "13", "-size", "400x300", "plasma:fractal", "-blur", "0x2", path.join(src, "anim.gif"));
    s = await startServer();
    events = [];
    const abort = new AbortController();
    let headers;
    const subscribed = new Promise((r) => (headers = r));
    progress = {
      abort: () => abort.abort(),
      done: (async () => {
        try {
          for await (const m of s.client.compressProgress({}, { signal: abort.signal, onHeader: headers })) events.push(m);
        } catch {
          // aborted at the end
        }
      })(),
    };
    await Promise.race([subscribed, progress.done.then(() => assert.fail("progress stream ended before its headers"))]);
  });
  after(async () => {
    progress.abort();
    await s.stop();
  });

  // The plain compressed size of a fixture, from CompressSync into another folder.
  async function plainSize(name) {
    const r = await s.client.compressSync({ path: path.join(src, name), options: { outputDir: tempDir("vok-plain-") } });
    assert.equal(r.status, 0);
    return Number(r.compressedSize);
  }

  // Includes a copy of the fixture in a folder of its own, compresses it in place with
  // `options` and returns the outcome event, the folder and the image's path.
  async function compressCopy(name, options) {
    const dir = tempDir();
    const file = path.join(dir, name);
    copyFileSync(path.join(src, name), file);
    let last;
    for await (const m of s.client.include({ paths: [dir] })) last = m;
    const [img] = last.images;
    await s.client.compress({ ids: [img.id], options });
    const end = performance.now() + 120000;
    for (;;) {
      const outcome = events.find((e) => e.id === img.id && e.status !== 0);
      if (outcome) return { outcome, dir, file };
      if (performance.now() > end) throw new Error(`no outcome for ${name}`);
      await sleep(50);
    }
  }

  function expectWindowOrSearchCode(outcome, target, result, magick) {
    if (outcome.status === 2) {
      assert.match(outcome.error, SEARCH_CODE);
      return false;
    }
    assert.equal(outcome.status, 1, outcome.error);
    const size = Number(outcome.compressedSize);
    assert.equal(statSync(result).size, size);
    assert.ok(size <= target && size >= 0.9 * target, `${size} outside ${0.9 * target}..${target}`);
    assert.equal(identify(result).split(" ")[0], magick);
    return true;
  }

  for (const [name, magick] of [["photo.jpg", "JPEG"], ["art.png", "PNG"], ["anim.gif", "GIF"]]) {
    test(`${name} at 30 % and 60 % of its plain size`, async () => {
      const plain = await plainSize(name);
      let inside = 0;
      for (const share of [0.3, 0.6]) {
        const target = Math.floor(plain * share);
        const { outcome, dir, file } = await compressCopy(name, { targetSize: target });
        if (expectWindowOrSearchCode(outcome, target, file, magick)) inside++;
        assert.deepEqual(readdirSync(dir), [name]); // no side file, no temporary name
        assert.deepEqual(readdirSync(path.join(s.cacheDir, "backup")).length > 0, true);
      }
      // The searches found results for these easy targets.
      assert.equal(inside, 2);
    });
  }

  test("fixed dimensions search the JPEG quality", async () => {
    const from = s.output().length; // only this test's lines count
    const plain = await plainSize("photo.jpg");
    const target = Math.floor(plain * 0.2);
    const { outcome, dir, file } = await compressCopy("photo.jpg", { targetSize: target, targetWidth: 800, targetHeight: 600 });
    assert.ok(expectWindowOrSearchCode(outcome, target, file, "JPEG"), `the search failed: ${outcome.error}`);
    assert.equal(identify(file), "JPEG 800 600");
    assert.deepEqual(readdirSync(dir), ["photo.jpg"]);
    assert.match(s.output().slice(from), /n: \d+ targetSize: \d+ tolerantSize: \d+ mid,min,max: 60 20 100\n/);
  });

  test("a target size with a WebP format gives a WebP file inside the window", async () => {
    const from = s.output().length; // only this test's lines count
    const plain = await plainSize("photo.jpg");
    const target = Math.floor(plain * 0.4);
    const { outcome, dir, file } = await compressCopy("photo.jpg", { targetSize: target, format: "webp_lossy" });
    assert.ok(expectWindowOrSearchCode(outcome, target, `${file}.webp`, "WEBP"));
    // The WebP replaces the original in place; the original lives on in the backup.
    assert.deepEqual(readdirSync(dir), ["photo.jpg.webp"]);
    assert.match(s.output().slice(from), /percentValue min:\d+\.\d{6} max:\d+\.\d{6} ps:\d+\.\d{6} mid:\d+\.\d{6} initMax:1600\.000000\n/);
  });

  test("a request of 1 byte fails with TARGET_SIZE_REQUIRED and keeps the original", async () => {
    const { outcome, dir, file } = await compressCopy("art.png", { targetSize: 1 });
    assert.equal(outcome.status, 2);
    assert.equal(outcome.error, "TARGET_SIZE_REQUIRED");
    assert.deepEqual(readFileSync(file), readFileSync(path.join(src, "art.png")));
    assert.deepEqual(readdirSync(dir), ["art.png"]);
  });
});
