// The perceptual score of results end to end: the real server and encoders, a gRPC-web client.
// Every SUCCESS event and CompressSync reply carries the result's score; a floor undoes a result
// below it (QUALITY_BELOW_FLOOR,<score>, the file byte for byte as it was); a target score is
// met; score options outside 0..100 are refused by Compress with nothing queued.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { compressAndWait, startServer, tempDir } from "./harness.mjs";

const convert = (...args) => execFileSync("convert", args);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe("score", () => {
  let s;
  let src;
  before(async () => {
    src = tempDir();
    convert("-seed", "21", "-size", "320x240", "plasma:fractal", "-resize", "640x480!", "-quality", "95",
      path.join(src, "photo.jpg"));
    convert("-seed", "22", "-size", "320x240", "plasma:fractal", "-blur", "0x1", path.join(src, "art.png"));
    convert("-delay", "10", "rose:", "(", "rose:", "-negate", ")", "-resize", "200%", path.join(src, "anim.gif"));
    s = await startServer();
  });
  after(async () => {
    await s.stop();
  });

  // Includes copies of `names` in a folder of their own; returns the folder and the images.
  async function include(names) {
    const dir = tempDir();
    for (const n of names) copyFileSync(path.join(src, n), path.join(dir, n));
    let last;
    for await (const m of s.client.include({ paths: [dir] })) last = m;
    return { dir, images: last.images };
  }

  test("every result carries its score, the CompressSync reply too", async () => {
    const { images } = await include(["photo.jpg", "art.png"]);
    const outcome = await compressAndWait(s.client, images.map((i) => i.id));
    for (const img of images) {
      const e = outcome.get(img.id);
      assert.equal(e.status, 1, `${img.path}: ${e.error}`);
      assert.equal(typeof e.score, "number", `${img.path} has no score`);
      assert.ok(e.score > 20 && e.score < 100, `${img.path}: score ${e.score}`);
      assert.equal(e.scoreResized, false);
      assert.equal(e.scoreFirstFrame, false);
    }
    const r = await s.client.compressSync({ path: path.join(src, "photo.jpg"), options: { outputDir: tempDir() } });
    assert.ok(r.score > 20 && r.score < 100, `CompressSync score ${r.score}`);
    // A lossless result scores 100; a GIF is scored on its first frame and says so.
    const more = await include(["art.png", "anim.gif"]);
    const png = more.images.find((i) => i.path.endsWith(".png"));
    const gif = more.images.find((i) => i.path.endsWith(".gif"));
    const lossless = await compressAndWait(s.client, [png.id], { format: "webp_lossless" });
    assert.equal(lossless.get(png.id).status, 1, lossless.get(png.id).error);
    assert.equal(lossless.get(png.id).score, 100);
    const animated = await compressAndWait(s.client, [gif.id]);
    assert.equal(animated.get(gif.id).status, 1, animated.get(gif.id).error);
    assert.equal(typeof animated.get(gif.id).score, "number");
    assert.equal(animated.get(gif.id).scoreFirstFrame, true);
  });

  test("a floor undoes a result below it and leaves the original byte for byte", async () => {
    const { dir, images } = await include(["photo.jpg", "art.png"]);
    const before = new Map(images.map((i) => [i.id, readFileSync(i.path)]));
    const outcome = await compressAndWait(s.client, images.map((i) => i.id), { scoreFloor: 99.9 });
    for (const img of images) {
      const e = outcome.get(img.id);
      assert.equal(e.status, 2);
      const m = /^QUALITY_BELOW_FLOOR,(\d+\.\d{3})$/.exec(e.error);
      assert.ok(m, e.error);
      assert.ok(Number(m[1]) < 99.9);
      assert.deepEqual(readFileSync(img.path), before.get(img.id));
    }
    assert.ok(dir);
  });

  test("a target score is met", async () => {
    const { images } = await include(["photo.jpg", "art.png"]);
    const outcome = await compressAndWait(s.client, images.map((i) => i.id), { targetScore: 80 }, { timeoutMs: 120000 });
    for (const img of images) {
      const e = outcome.get(img.id);
      // The smooth PNG needs so many colours for 80 that its result is not smaller: that is
      // the one other honest outcome.
      if (img.path.endsWith(".png") && e.status === 2) {
        assert.equal(e.error, "COMPRESS_LARGER");
        continue;
      }
      assert.equal(e.status, 1, `${img.path}: ${e.error}`);
      assert.ok(e.score >= 80, `${img.path}: score ${e.score}`);
    }
  });

  test("score options outside 0..100 are refused and nothing is queued", async () => {
    const { images } = await include(["photo.jpg"]);
    const events = [];
    const abort = new AbortController();
    let headers;
    const subscribed = new Promise((r) => (headers = r));
    const stream = (async () => {
      try {
        for await (const m of s.client.compressProgress({}, { signal: abort.signal, onHeader: headers })) events.push(m);
      } catch {
        // aborted below
      }
    })();
    await subscribed;
    for (const options of [{ targetScore: 101 }, { targetScore: -5 }, { scoreFloor: 150 }, { targetScore: Number.NaN }]) {
      await assert.rejects(s.client.compress({ ids: [images[0].id], options }), (err) => {
        assert.match(String(err.message), /SCORE_OUT_OF_RANGE/);
        assert.equal(err.code, 2);  // UNKNOWN, as every failed call of this service
        return true;
      }, JSON.stringify(options));
    }
    await sleep(400);  // the dispatcher polls every 100 ms
    abort.abort();
    await stream;
    assert.deepEqual(events.filter((e) => String(e.id) === String(images[0].id)), []);
  });
});
