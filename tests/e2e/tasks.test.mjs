// The task API end to end: the real server, a real gRPC-web client and the real encoders.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { raw, startServer, tempDir } from "./harness.mjs";

const convert = (...args) => execFileSync("convert", args);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Reads a server stream in the background; `messages` fills as they arrive. `subscribed`
// resolves once the reply's headers came (for CompressProgress: the subscription is in place)
// and fails if the stream ends before.
function follow(iterable) {
  const abort = new AbortController();
  const state = { messages: [], ended: false, error: null, abort: () => abort.abort() };
  let headers;
  const headed = new Promise((r) => (headers = r));
  state.done = (async () => {
    try {
      for await (const m of iterable(abort.signal, headers)) state.messages.push({ at: performance.now(), m });
    } catch (e) {
      if (!abort.signal.aborted) state.error = e;
    }
    state.ended = true;
  })();
  state.subscribed = Promise.race([headed, state.done.then(() => {
    throw new Error(`stream ended before its headers: ${state.error}`);
  }), new Promise((_, reject) => {
    setTimeout(() => reject(new Error("no reply headers within 10 s")), 10000).unref();
  })]);
  return state;
}

async function until(cond, ms = 30000) {
  const end = performance.now() + ms;
  while (!cond()) {
    if (performance.now() > end) throw new Error("timed out waiting");
    await sleep(20);
  }
}

async function include(client, paths) {
  const msgs = [];
  for await (const m of client.include({ paths })) msgs.push(m);
  return msgs;
}

describe("task API", () => {
  let s;
  let dir;
  before(async () => {
    dir = tempDir();
    convert("-size", "640x480", "plasma:fractal", "-quality", "97", path.join(dir, "photo.jpg"));
    convert("-size", "300x200", "gradient:red-blue", path.join(dir, "pic.png"));
    mkdirSync(path.join(dir, "sub"));
    convert("-size", "120x90", "plasma:", path.join(dir, "sub", "anim.gif"));
    s = await startServer();
  });
  after(async () => s.stop());

  test("the road of one image: include, compress with progress, fetch, restore, remove", async () => {
    const progress = follow((signal, onHeader) => s.client.compressProgress({}, { signal, onHeader }));
    await progress.subscribed; // the subscription is in place before work is queued
    const msgs = await include(s.client, [dir]);
    const last = msgs.at(-1);
    assert.equal(last.done, true);
    assert.ok(msgs.slice(0, -1).every((m) => !m.done && m.images.length === 0));
    assert.deepEqual(last.images.map((i) => i.path), [
      path.join(dir, "photo.jpg"), path.join(dir, "pic.png"), path.join(dir, "sub", "anim.gif"),
    ]);
    assert.equal(Number(last.included), 3);
    assert.equal(last.sampleName, "anim.gif");
    const photo = last.images[0];
    assert.equal(Number(photo.originalSize), statSync(photo.path).size);
    const original = readFileSync(photo.path);

    assert.equal((await s.client.compress({ ids: [photo.id] })).success, true);
    await until(() => progress.messages.length >= 2);
    const [start, outcome] = progress.messages.map((x) => x.m);
    assert.equal(start.id, photo.id);
    assert.equal(start.status, 0); // START
    assert.equal(outcome.status, 1, outcome.error); // SUCCESS
    const size = statSync(photo.path).size;
    assert.equal(Number(outcome.compressedSize), size);
    assert.ok(size < original.length);

    const base = `/image/${photo.id}`;
    const comp = await raw({ port: s.port, path: `${base}/compressed` });
    assert.equal(comp.status, 200);
    assert.equal(comp.headers["content-type"], "image/jpeg");
    assert.equal(comp.body.length, size);
    const orig = await raw({ port: s.port, path: `/image/00${photo.id}/original` });
    assert.equal(orig.status, 200);
    assert.deepEqual(orig.body, original); // the backup in the cache
    const thumb = await raw({ port: s.port, path: `${base}/thumbnail` });
    assert.equal(thumb.status, 200);
    assert.equal(thumb.headers["content-type"], "image/png");
    const again = await raw({ port: s.port, path: `${base}/thumbnail`, headers: { "if-modified-since": thumb.headers["last-modified"] } });
    assert.equal(again.status, 304);
    const range = await raw({ port: s.port, path: `${base}/original`, headers: { range: "bytes=0-9" } });
    assert.equal(range.status, 206);
    assert.deepEqual(range.body, original.subarray(0, 10));
    for (const [p, status] of [[`${base}/Original`, 404], ["/image/abc/original", 404],
                               ["/image/18446744073709551616/original", 404], [`${base}/original/x`, 404]]) {
      assert.equal((await raw({ port: s.port, path: p })).status, status, p);
    }

    assert.equal((await s.client.restore({ ids: [photo.id] })).success, true);
    assert.deepEqual(readFileSync(photo.path), original);
    assert.equal((await raw({ port: s.port, path: `${base}/compressed` })).status, 404);
    assert.equal((await s.client.remove({ ids: [photo.id] })).success, true);
    assert.equal((await raw({ port: s.port, path: `${base}/original` })).status, 404);
    assert.match(s.output(), /Compress ids=\[\d+\] options \{/);
    assert.match(s.output(), /\[task\] compress >>> /);
    progress.abort();
  });

  test("two subscribers: the newer one receives, and keeps receiving when the older one ends", async () => {
    const d = tempDir();
    for (const n of ["a", "b"]) convert("-size", "200x150", "plasma:", "-quality", "97", path.join(d, `${n}.jpg`));
    const [a, b] = (await include(s.client, [d])).at(-1).images;
    const older = follow((signal, onHeader) => s.client.compressProgress({}, { signal, onHeader }));
    await older.subscribed;
    const newer = follow((signal, onHeader) => s.client.compressProgress({}, { signal, onHeader }));
    await newer.subscribed;
    await s.client.compress({ ids: [a.id] });
    await until(() => newer.messages.length >= 2);
    assert.equal(older.messages.length, 0);
    older.abort();
    await older.done;
    await sleep(1500); // the older call notices its client is gone and ends
    await s.client.compress({ ids: [b.id] });
    await until(() => newer.messages.length >= 4);
    assert.deepEqual(newer.messages.map((x) => [x.m.id, x.m.status]), [[a.id, 0], [a.id, 1], [b.id, 0], [b.id, 1]]);
    newer.abort();
  });

  test("a file name that is not UTF-8 is included, shown repaired and served by id", async () => {
    const d = tempDir();
    const bad = Buffer.concat([Buffer.from(d + "/caf"), Buffer.from([0xe9]), Buffer.from(".jpg")]);
    copyFileSync(path.join(dir, "photo.jpg"), bad);
    const msgs = await include(s.client, [d]);
    const [img] = msgs.at(-1).images;
    assert.equal(img.path, path.join(d, "caf?.jpg"));
    assert.equal(msgs.at(-1).sampleName, "caf?.jpg");
    const orig = await raw({ port: s.port, path: `/image/${img.id}/original` });
    assert.equal(orig.status, 200);
    assert.deepEqual(orig.body, readFileSync(bad));
  });

  test("Include twice in parallel registers each file once", async () => {
    const d = tempDir();
    for (let i = 0; i < 200; i++) copyFileSync(path.join(dir, "pic.png"), path.join(d, `p${String(i).padStart(3, "0")}.png`));
    const [x, y] = await Promise.all([include(s.client, [d]), include(s.client, [d])]);
    const ids = [...x.at(-1).images, ...y.at(-1).images].map((i) => i.path);
    assert.equal(ids.length, 200);
    assert.equal(new Set(ids).size, 200);
  });

  test("five Includes at once, a listing in batches, and what Restore and Remove did with each id", async () => {
    // Five folders of 220 small pictures, included at once: all five calls succeed (none is
    // refused for the streams open), and a path that does not exist is named in its reply.
    const roots = [];
    for (let r = 0; r < 5; r++) {
      const d = tempDir();
      for (let i = 0; i < 220; i++) copyFileSync(path.join(dir, "pic.png"), path.join(d, `p${String(i).padStart(3, "0")}.png`));
      roots.push(d);
    }
    const missing = path.join(roots[0], "no-such-folder");
    const replies = await Promise.all(roots.map((d, r) => include(s.client, r === 0 ? [d, missing] : [d])));
    for (const [r, msgs] of replies.entries()) {
      assert.equal(msgs.at(-1).done, true);
      assert.equal(msgs.at(-1).images.length, 220, `Include ${r}`);
    }
    assert.deepEqual(replies[0].at(-1).unwalked.map((u) => [u.path, u.reason]), [[missing, "no such file or directory"]]);
    assert.deepEqual(replies[1].at(-1).unwalked, []);
    const newIds = new Set(replies.flatMap((m) => m.at(-1).images.map((i) => i.id)));

    const list = async () => {
      const batches = [];
      for await (const b of s.client.listImages({})) batches.push(b);
      return batches;
    };
    const batches = await list();
    assert.ok(batches.length >= 2, "more than 1,000 images come in more than one batch");
    assert.ok(batches.every((b) => b.images.length <= 1000));
    assert.deepEqual(batches.map((b) => b.done), [...batches.slice(1).map(() => false), true]);
    const listed = batches.flatMap((b) => b.images);
    assert.ok(batches.every((b) => Number(b.total) === listed.length));
    assert.ok(listed.every((img, i) => i === 0 || img.id > listed[i - 1].id), "ascending ids, each once");
    const mine = listed.filter((img) => newIds.has(img.id));
    assert.equal(mine.length, 1100);
    assert.ok(mine.every((img) => img.state === 1 /* INCLUDED */ && img.format === "png" &&
                                  Number(img.originalSize) === statSync(img.path).size && img.options === undefined));

    // One compressed, one failed, one waiting behind nothing: each listed as it is.
    const [done, bad, plain] = replies[1].at(-1).images;
    writeFileSync(bad.path, "no longer a picture");
    const progress = follow((signal, onHeader) => s.client.compressProgress({}, { signal, onHeader }));
    await progress.subscribed;
    await s.client.compress({ ids: [done.id, bad.id], options: { format: "" } });
    await until(() => progress.messages.filter((x) => x.m.status !== 0).length >= 2);
    progress.abort();
    const byId = new Map((await list()).flatMap((b) => b.images).map((img) => [img.id, img]));
    const d = byId.get(done.id);
    assert.equal(d.state, 4 /* COMPRESSED */);
    assert.equal(d.compressedPath, done.path);
    assert.equal(Number(d.compressedSize), statSync(done.path).size);
    assert.deepEqual({ ...d.options }, { ...d.options, outputDir: "", format: "" });
    assert.equal(byId.get(bad.id).state, 5 /* FAILED */);
    assert.equal(byId.get(bad.id).error, "FORMAT_NOT_SUPPORTED");
    assert.equal(byId.get(plain.id).state, 1 /* INCLUDED */);

    const outcomes = (reply) => reply.outcomes.map((o) => [o.id, o.outcome]);
    const restored = await s.client.restore({ ids: [done.id, 987654321n, plain.id, done.id] });
    assert.equal(restored.success, true);
    assert.deepEqual(outcomes(restored), [[done.id, 1 /* RESTORED */], [987654321n, 3 /* UNKNOWN_ID */],
                                          [plain.id, 4 /* NOT_COMPRESSED */], [done.id, 4]]);
    const removed = await s.client.remove({ ids: [plain.id, plain.id, 987654321n] });
    assert.deepEqual(outcomes(removed), [[plain.id, 2 /* REMOVED */], [plain.id, 3], [987654321n, 3]]);
    // Compress has no outcomes of its own: they come as events.
    assert.deepEqual((await s.client.compress({ ids: [987654321n] })).outcomes, []);
  });

  test("start before outcome for every image; one at a time with one slot", async (t) => {
    const d = tempDir();
    for (const n of ["a", "b", "c", "d"]) convert("-size", "160x120", "plasma:", "-quality", "97", path.join(d, `${n}.jpg`));
    writeFileSync(path.join(d, "e.gif"), "not a picture"); // named like an image: fails
    const imgs = (await include(s.client, [d])).at(-1).images;
    const progress = follow((signal, onHeader) => s.client.compressProgress({}, { signal, onHeader }));
    await progress.subscribed;
    await s.client.compress({ ids: imgs.map((i) => i.id), options: { outputDir: tempDir("vok-out-") } });
    await until(() => progress.messages.length >= 2 * imgs.length);
    const events = progress.messages.map((x) => x.m);
    for (const img of imgs) {
      const mine = events.filter((e) => e.id === img.id).map((e) => e.status);
      assert.equal(mine.length, 2);
      assert.equal(mine[0], 0);
    }
    const failed = events.find((e) => e.status === 2);
    assert.equal(failed.id, imgs.at(-1).id);
    assert.equal(failed.error, "FORMAT_NOT_SUPPORTED");
    if (os.cpus().length <= 2) {
      // N = processors - 1 = 1: each start follows the previous image's outcome.
      assert.deepEqual(events.map((e) => e.status), [0, 1, 0, 1, 0, 1, 0, 1, 0, 2]);
    } else {
      const note = `one-at-a-time order not checked: ${os.cpus().length} processors give more than one slot`;
      t.diagnostic(note);
      console.log(`NOT CHECKED: ${note}`);
    }
    progress.abort();
  });

  test("a subscriber that stops reading does not hold up the workers", async () => {
    const d = tempDir();
    for (let i = 0; i < 6; i++) convert("-size", "64x64", "plasma:", "-quality", "97", path.join(d, `s${i}.jpg`));
    const imgs = (await include(s.client, [d])).at(-1).images;
    // A raw connection that asks for the stream and then never reads a byte.
    const net = await import("node:net");
    const sock = net.connect(s.port, "127.0.0.1");
    await new Promise((r) => sock.once("connect", r));
    sock.write("POST /Service/CompressProgress HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/grpc-web+proto\r\ncontent-length: 5\r\n\r\n\0\0\0\0\0");
    // Reads the reply's head (the subscription is in place), then no byte more. Whether the
    // workers' sends end at their deadline on a full socket is proven in socket_stream_test.cc.
    let head = "";
    await new Promise((resolve) => sock.on("data", function onData(d) {
      head += d.toString("latin1");
      if (head.includes("\r\n\r\n")) {
        sock.off("data", onData);
        sock.pause();
        resolve();
      }
    }));
    assert.match(head, /^HTTP\/1\.1 200 /);
    await s.client.compress({ ids: imgs.map((i) => i.id) });
    await until(() => imgs.every((i) => existsSync(path.join(s.cacheDir, "backup")) &&
      s.output().includes(`[task] compress >>> ${i.path}`)), 60000);
    sock.destroy();
  });
});
