// A full disk: the pictures, the output folder and the cache on a small tmpfs that runs out of
// space. Every compression then fails with a clear error, no original is lost, no temporary
// file stays; once space is freed the same pictures compress. Needs the right to mount a tmpfs
// (root on this machine); where there is none the file exits with status 77, which CTest
// reports as not run, with the reason. Run by node itself (see CMakeLists.txt).
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statfsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startServer, tempDir } from "./harness.mjs";

const sha = (b) => createHash("sha256").update(b).digest("hex");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TEMP_NAME = /(^|\/)([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|\.vok-copy-)/;

function walk(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? walk(p) : [p];
  });
}

const mnt = tempDir("vok-disk-");
const mount = spawnSync("mount", ["-t", "tmpfs", "-o", "size=4m", "tmpfs", mnt]);
if (mount.status !== 0) {
  rmSync(mnt, { recursive: true, force: true });
  console.log(`SKIPPED: no right to mount a tmpfs here: ${mount.error?.message ?? mount.stderr}`);
  process.exit(77);
}

describe("full disk", () => {
  const photos = path.join(mnt, "photos");
  const out = path.join(mnt, "out");
  const cacheDir = path.join(mnt, "cache");
  const filler = path.join(mnt, "filler");
  let s;
  let originals;
  let ids;
  let idOf;

  // Leaves `bytes` free on the tmpfs (in whole blocks).
  function leaveFree(bytes) {
    rmSync(filler, { force: true });
    const st = statfsSync(mnt);
    const free = st.bavail * st.bsize;
    writeFileSync(filler, Buffer.alloc(Math.max(0, free - bytes)));
  }

  function checkOriginals(when) {
    for (const [p, want] of originals) assert.equal(sha(readFileSync(p)), want, `${when}: ${p} changed`);
    assert.deepEqual(walk(mnt).filter((p) => TEMP_NAME.test(p)), [], `${when}: temporary names left`);
  }

  // Compresses all images with `options` and waits for every outcome.
  async function compressAll(options, only = ids) {
    const outcomes = new Map();
    const abort = new AbortController();
    let headers;
    const subscribed = new Promise((r) => (headers = r));
    const stream = (async () => {
      try {
        for await (const m of s.client.compressProgress({}, { signal: abort.signal, onHeader: headers })) {
          if (m.status !== 0) outcomes.set(m.id, m);
        }
      } catch {
        // ended by the abort below
      }
    })();
    await Promise.race([subscribed, stream.then(() => assert.fail("progress stream ended before its headers"))]);
    await s.client.compress({ ids: only, options });
    const deadline = performance.now() + 60000;
    while (outcomes.size < only.length) {
      assert.ok(performance.now() < deadline, "compression did not finish");
      await sleep(50);
    }
    abort.abort();
    await stream;
    return { ids: only, outcomes: [...outcomes.values()] };
  }

  before(async () => {
    mkdirSync(photos);
    const src = tempDir("vok-disk-src-");
    for (let i = 0; i < 3; i++) {
      const p = path.join(src, `p${i}.jpg`);
      execFileSync("convert", ["-size", "640x480", "-seed", String(i), "plasma:fractal", "-quality", "97", p]);
      copyFileSync(p, path.join(photos, `p${i}.jpg`));
    }
    execFileSync("convert", ["-size", "300x200", "-seed", "5", "plasma:fractal", path.join(photos, "q.png")]);
    rmSync(src, { recursive: true, force: true });
    originals = new Map(walk(photos).map((p) => [p, sha(readFileSync(p))]));
    s = await startServer({ cacheDir });
    let last;
    for await (const m of s.client.include({ paths: [photos] })) last = m;
    ids = last.images.map((i) => i.id);
    idOf = new Map(last.images.map((i) => [i.path, i.id]));
    assert.equal(ids.length, 4);
  });

  after(async () => {
    await s?.stop();
    spawnSync("umount", [mnt]);
    rmSync(mnt, { recursive: true, force: true });
  });

  test("every compression fails clearly and nothing is lost", async () => {
    for (const [name, options] of [
      ["in place", {}],
      ["into a folder", { outputDir: out }],
      ["to WebP in place", { format: "webp_lossy" }],
      ["to a target size", { targetSize: 20000n }],
    ]) {
      leaveFree(0);
      const { outcomes } = await compressAll(options);
      assert.equal(outcomes.length, ids.length);
      for (const m of outcomes) {
        assert.equal(m.status, 2, `${name}: ${m.id} did not fail`);
        assert.match(m.error, /no space left on device/, `${name}: ${m.error}`);
      }
      checkOriginals(name);
    }
    // CompressSync ends its call with the error.
    await assert.rejects(
      s.client.compressSync({ path: path.join(photos, "p0.jpg"), options: { outputDir: out } }),
      (e) => e.code === 2 && /no space left on device/.test(e.rawMessage),
    );
    checkOriginals("CompressSync");
  });

  test("room for the backup but not for the result", async () => {
    // One picture with room for its backup and a few pages more, far less than its result:
    // the backup is made and then the disk is full. The failure names the result, not the
    // backup (whose errors name the backup's path), and the original is back in place.
    {
      const p0 = path.join(photos, "p0.jpg");
      const id = idOf.get(p0);
      const page = statfsSync(mnt).bsize;
      leaveFree(Math.ceil(readFileSync(p0).length / page) * page + 3 * page);
      const { outcomes: [m] } = await compressAll({}, [id]);
      assert.equal(m.status, 2, "compressed although the result cannot fit");
      assert.match(m.error, /no space left on device/, m.error);
      assert.ok(!m.error.includes(path.join(cacheDir, "backup")), `failed at the backup, not after it: ${m.error}`);
      assert.match(s.output(), new RegExp(`\\[task\\] compress !!! ${p0} `));
      checkOriginals("full after the backup");
    }
    // A little more than the largest original free: a backup fits, a result may not; whatever
    // fails, fails clearly and loses nothing. The restore needs room for its copy too.
    const largest = Math.max(...[...originals.keys()].map((p) => readFileSync(p).length));
    leaveFree(largest + 64 * 1024);
    const { outcomes } = await compressAll({});
    for (const m of outcomes) {
      if (m.status === 2) assert.match(m.error, /no space left on device|COMPRESS_LARGER/, m.error);
    }
    const done = outcomes.filter((m) => m.status === 1).map((m) => m.id);
    console.log(`full disk, room for one backup: ${done.length} compressed; failures: ${outcomes.filter((m) => m.status === 2).map((m) => m.error).join("; ")}`);
    const backups = new Set(walk(path.join(cacheDir, "backup")).map((p) => sha(readFileSync(p))));
    for (const [p, want] of originals) {
      assert.ok(sha(readFileSync(p)) === want || backups.has(want), `the original of ${p} is lost`);
    }
    assert.deepEqual(walk(mnt).filter((p) => TEMP_NAME.test(p)), [], "temporary names left");
    if (done.length > 0) {
      leaveFree(0);
      await s.client.restore({ ids: done });
      for (const [p, want] of originals) {
        assert.ok(sha(readFileSync(p)) === want || backups.has(want), `restore on a full disk lost ${p}`);
      }
      rmSync(filler, { force: true });
      assert.equal((await s.client.restore({ ids: done })).success, true);
    }
    checkOriginals("after the restore");
  });

  test("with space again the same pictures compress and restore", async () => {
    rmSync(filler, { force: true });
    const { outcomes } = await compressAll({});
    assert.ok(outcomes.every((m) => m.status === 1), outcomes.map((m) => m.error).join("; "));
    assert.equal((await s.client.restore({ ids })).success, true);
    checkOriginals("after the restore");
  });
});
