// Originals in the file-system shapes people's folders really have: one file under two
// spellings, links to files, FIFOs and links to them (named like photos), hard-linked originals,
// files deleted while Include walks. Each shape goes through Include, Compress in place, a
// thumbnail request, Restore and Remove, in both orders where the order of inclusion matters,
// against the real server and encoders. After every step: every original holds its bytes (by
// checksum), links are still links to what they named, and no call hangs (each step has a
// bound in seconds). Also: a second server on a cache directory in use is refused.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  existsSync, linkSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync,
  statSync, symlinkSync, unlinkSync,
} from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { raw, runToExit, startServer, tempDir } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (b) => createHash("sha256").update(b).digest("hex");
const convert = (...a) => execFileSync("convert", a);
const photo = (p, seed = 1) =>
  convert("-size", "480x360", "-seed", String(seed), "plasma:fractal", "-quality", "97", p);
const mkfifo = (p) => execFileSync("mkfifo", [p]);

// `promise`, or a failure naming `what` once `ms` have passed: a hang is a failure, not a
// test that never ends.
function within(ms, what, promise) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

// Everything below `dir`, without following links: regular files by checksum, links by what
// they name, FIFOs by their type only (reading one would hang the test).
function snapshot(dir) {
  const files = new Map();
  const links = new Map();
  const fifos = [];
  const visit = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isSymbolicLink()) links.set(p, readlinkSync(p));
      else if (e.isDirectory()) visit(p);
      else if (e.isFile()) files.set(p, sha(readFileSync(p)));
      else if (e.isFIFO()) fifos.push(p);
    }
  };
  visit(dir);
  return { files, links, fifos };
}

function assertIntact(want, when) {
  for (const [p, sum] of want.files) {
    assert.ok(existsSync(p), `${when}: ${p} is gone`);
    assert.ok(lstatSync(p).isFile(), `${when}: ${p} is no longer a plain file`);
    assert.equal(sha(readFileSync(p)), sum, `${when}: ${p} does not hold its original bytes`);
  }
  for (const p of want.fifos) {
    assert.ok(lstatSync(p, { throwIfNoEntry: false })?.isFIFO(), `${when}: the FIFO ${p} is gone or replaced`);
  }
  for (const [p, target] of want.links) {
    assert.ok(lstatSync(p, { throwIfNoEntry: false })?.isSymbolicLink(), `${when}: ${p} is no longer a link`);
    assert.equal(readlinkSync(p), target, `${when}: ${p} names something else`);
  }
}

// Each shape makes its files in `d` and says what to include, in which orders, and what the
// server must make of it.
//   spellings: the two ways of naming the same files (both orders are run: twoWays), or one
//   images:    how many images the first inclusion registers (the second never adds any)
//   sizes:     path -> the size an image of that path must be registered with
//   swap:      run after inclusion: the user puts something else at an image's path
//   outcome:   what each compression must end with: "ok" or a pattern of the error
const SHAPES = [
  {
    name: "two spellings: a link in the middle of the path",
    twoWays: true,
    make(d) {
      mkdirSync(path.join(d, "data/Pictures/2023"), { recursive: true });
      mkdirSync(path.join(d, "home"));
      photo(path.join(d, "data/Pictures/2023/y.jpg"));
      symlinkSync("../data/Pictures", path.join(d, "home/Pictures"));
      return {
        spellings: [[path.join(d, "home/Pictures/2023")], [path.join(d, "data/Pictures/2023")]],
        images: 1,
        outcome: "ok",
      };
    },
  },
  {
    name: "two spellings: one folder, the file named through it",
    twoWays: true,
    make(d) {
      mkdirSync(path.join(d, "a/b"), { recursive: true });
      photo(path.join(d, "a/b/x.jpg"));
      symlinkSync("a/b", path.join(d, "short"));
      return {
        spellings: [[path.join(d, "a")], [path.join(d, "short/x.jpg")]],
        images: 1,
        outcome: "ok",
      };
    },
  },
  {
    name: "a link to a file",
    twoWays: true,
    make(d) {
      mkdirSync(path.join(d, "s"));
      photo(path.join(d, "real.jpg"));
      symlinkSync("../real.jpg", path.join(d, "s/link.jpg"));
      return {
        spellings: [[path.join(d, "s")], [path.join(d, "real.jpg")]],
        images: 1,
        sizes: { [path.join(d, "s/link.jpg")]: statSync(path.join(d, "real.jpg")).size },
        outcome: "ok",
      };
    },
  },
  {
    name: "a hard-linked original",
    twoWays: true,
    make(d) {
      mkdirSync(path.join(d, "other"));
      photo(path.join(d, "a.jpg"));
      linkSync(path.join(d, "a.jpg"), path.join(d, "other/b.jpg"));
      return {
        spellings: [[path.join(d, "a.jpg")], [path.join(d, "other")]],
        images: 1,
        outcome: "ok",
      };
    },
  },
  {
    name: "a FIFO and a link to a FIFO named like photos",
    make(d) {
      photo(path.join(d, "real.jpg"));
      mkfifo(path.join(d, "pipe.jpg"));
      mkfifo(path.join(d, "pipe"));
      symlinkSync("pipe", path.join(d, "to-pipe.png"));
      symlinkSync("/dev/zero", path.join(d, "to-device.gif"));
      symlinkSync("missing.jpg", path.join(d, "dangling.jpg"));
      return {
        spellings: [[d, path.join(d, "pipe.jpg"), path.join(d, "to-pipe.png")]],
        images: 1, // real.jpg only
        outcome: "ok",
      };
    },
  },
  {
    name: "a photo replaced by a FIFO after inclusion",
    make(d) {
      photo(path.join(d, "f.jpg"));
      return {
        spellings: [[d]],
        images: 1,
        swap() {
          unlinkSync(path.join(d, "f.jpg"));
          mkfifo(path.join(d, "f.jpg"));
        },
        outcome: /not a regular file/,
      };
    },
  },
  {
    name: "a photo replaced by a link to a FIFO after inclusion",
    make(d) {
      photo(path.join(d, "f.jpg"));
      mkfifo(path.join(d, "pipe"));
      return {
        spellings: [[d]],
        images: 1,
        swap() {
          unlinkSync(path.join(d, "f.jpg"));
          symlinkSync("pipe", path.join(d, "f.jpg"));
        },
        outcome: /not a regular file/,
      };
    },
  },
];

async function include(client, paths) {
  let last;
  for await (const m of client.include({ paths })) last = m;
  return last;
}

// The compression outcomes a server reports, by id, and Compress that waits for them.
async function follow(s) {
  const outcomes = new Map(); // id -> the last outcome event
  const abort = new AbortController();
  // The reply's headers come once the subscriber slot is taken: from then on no event is missed.
  let subscribed;
  const headed = new Promise((r) => (subscribed = r));
  const stream = (async () => {
    try {
      for await (const m of s.client.compressProgress({}, { signal: abort.signal, onHeader: () => subscribed() })) {
        if (m.status !== 0) outcomes.set(m.id, m);
      }
    } catch {
      // ended by the abort
    }
  })();
  await within(10000, "the progress subscription", headed);
  return {
    async compress(ids) {
      for (const id of ids) outcomes.delete(id);
      await within(10000, "Compress", s.client.compress({ ids }));
      await within(60000, "the compression outcomes", (async () => {
        while (!ids.every((id) => outcomes.has(id))) await sleep(20);
      })());
      return ids.map((id) => outcomes.get(id));
    },
    async stop() {
      abort.abort();
      await stream;
    },
  };
}

describe("file-system shapes", () => {
  let s;
  let progress;
  before(async () => {
    s = await startServer();
    progress = await follow(s);
  });
  after(async () => {
    await progress.stop();
    await s.stop();
  });

  for (const shape of SHAPES) {
    for (const swapped of shape.twoWays ? [false, true] : [false]) {
      test(`${shape.name}${swapped ? " (spellings the other way round)" : ""}`, { timeout: 120000 }, async () => {
        const d = tempDir("vok-shape-");
        try {
          const plan = shape.make(d);
          const order = swapped ? [...plan.spellings].reverse() : plan.spellings;
          const want = snapshot(d);

          // Include, spelling after spelling: the file is registered once.
          const registered = [];
          for (const [i, paths] of order.entries()) {
            const done = await within(20000, `Include ${paths}`, include(s.client, paths));
            assert.equal(done.done, true);
            if (i === 0) assert.equal(done.images.length, plan.images, `first inclusion: ${done.images.map((x) => x.path)}`);
            else assert.deepEqual(done.images.map((x) => x.path), [], "another spelling of a registered file");
            registered.push(...done.images);
          }
          for (const img of registered) {
            const size = plan.sizes?.[img.path];
            if (size !== undefined) assert.equal(Number(img.originalSize), size, `size of ${img.path}`);
          }
          assertIntact(want, "after Include");
          let expected = want;
          if (plan.swap) {
            plan.swap();
            expected = snapshot(d);
          }

          const ids = registered.map((x) => x.id);
          for (const o of await progress.compress(ids)) {
            if (plan.outcome === "ok") assert.equal(o.status, 1, `compression failed: ${o.error}`);
            else assert.match(o.error, plan.outcome);
          }
          for (const id of ids) {
            const r = await within(10000, "the thumbnail", raw({ port: s.port, path: `/image/${id}/thumbnail` }));
            assert.ok([200, 404].includes(r.status), `thumbnail status ${r.status}`);
          }
          await within(10000, "Restore", s.client.restore({ ids }));
          assertIntact(expected, "after Restore");
          await within(10000, "Remove", s.client.remove({ ids }));
          assertIntact(expected, "after Remove");
          for (const id of ids) {
            assert.equal((await within(10000, "the image route", raw({ port: s.port, path: `/image/${id}/original` }))).status, 404);
          }
          // The registry still answers, and the files can be included again afterwards (but
          // for what was swapped for a FIFO).
          const again = await within(20000, "Include again", include(s.client, order[0]));
          assert.equal(again.images.length, plan.swap ? 0 : plan.images);
          await within(10000, "Remove", s.client.remove({ ids: again.images.map((x) => x.id) }));
        } finally {
          rmSync(d, { recursive: true, force: true });
        }
      });
    }
  }
});

// Files deleted while Include walks their folder: each name that vanishes between the folder
// read and its examination is skipped, and the photo after them in name order is still found.
// The deleter takes names from the end of the folder while the walk goes from its start, so
// they meet; the server's debug line shows that a name did vanish under the walk.
test("a file deleted during the walk", { timeout: 300000 }, async () => {
  const d = tempDir("vok-shape-");
  const s = await startServer({ env: { vok_debug: "1" } });
  const progress = await follow(s);
  try {
    let hit = false;
    for (let round = 0; round < 6 && !hit; round++) {
      rmSync(d, { recursive: true, force: true });
      mkdirSync(d);
      photo(path.join(d, "a.jpg"), 2);
      photo(path.join(d, "zzz.jpg"), 3);
      const want = snapshot(d);
      const n = 30000;
      execFileSync("sh", ["-c", `seq -f 'm%05g.txt' 0 ${n - 1} | xargs touch`], { cwd: d });
      const call = include(s.client, [d]);
      // Deletes from the end, yielding now and then so that the call goes out.
      for (let i = n - 1; i >= 0; i--) {
        unlinkSync(path.join(d, `m${String(i).padStart(5, "0")}.txt`));
        if (i % 500 === 0) await sleep(0);
      }
      const done = await within(60000, "Include", call);
      assert.deepEqual(done.images.map((x) => x.path), [path.join(d, "a.jpg"), path.join(d, "zzz.jpg")],
        `round ${round}: the photo after the vanished names is missing`);
      hit = /walk: .* is gone, skipped/.test(s.output());
      const ids = done.images.map((x) => x.id);
      for (const o of await progress.compress(ids)) assert.equal(o.status, 1, `compression failed: ${o.error}`);
      await within(10000, "Restore", s.client.restore({ ids }));
      await within(10000, "Remove", s.client.remove({ ids }));
      assertIntact(want, `round ${round}`);
      console.log(`round ${round}: ${n} names deleted beside the walk; a name vanished under it: ${hit}`);
    }
    assert.ok(hit, "no name vanished under the walk in any round: the case was not exercised");
  } finally {
    await progress.stop();
    await s.stop();
    rmSync(d, { recursive: true, force: true });
  }
});

// One owner per cache directory: a second server on it refuses to start, with a FATAL line that
// names the directory, and exits with status 1. A SIGKILL of the first frees the directory at
// once: a new server starts on it straight away.
test("a second server on a cache directory in use is refused", { timeout: 60000 }, async () => {
  const cacheDir = tempDir("vok-cache-");
  const first = await startServer({ cacheDir });
  try {
    const second = await runToExit(["-port", "0", "-cacheDir", cacheDir]);
    assert.equal(second.code, 1, second.stdout + second.stderr);
    assert.match(second.stdout, new RegExp(`FATAL.*cache directory ${cacheDir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} is in use by another process`));
    assert.doesNotMatch(second.stdout, /Server Starting/);
    // The first goes on serving.
    const r = await raw({ port: first.port, path: "/info" });
    assert.equal(r.status, 200);
  } finally {
    first.proc.kill("SIGKILL");
    await new Promise((r) => (first.proc.exitCode !== null || first.proc.signalCode !== null ? r() : first.proc.once("close", r)));
  }
  const started = performance.now();
  const next = await startServer({ cacheDir });
  try {
    assert.ok(performance.now() - started < 5000, "the cache directory was not free at once");
    assert.doesNotMatch(next.output(), /in use by another process/);
  } finally {
    await next.stop();
    rmSync(cacheDir, { recursive: true, force: true });
  }
});
