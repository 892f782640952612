// The road of one image, as the desktop client walks it, written once against the calling
// convention of rpc_clients.mjs and run with every library, in Node and in the browser.
//
// The client here is the asynchronous form of that convention (so that a browser page can stand
// behind it):
//   client.unary(method, json)  -> Promise<{ response } | { error }>
//   client.stream(method, json) -> Promise<{ state(): Promise<{ messages, end }>, cancel() }>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";

import { raw, tempDir } from "./harness.mjs";

// Files in the folder that Include walks besides the two real ones: enough that the walk usually
// lasts several 50 ms progress intervals (the walk costs a few microseconds a file).
export const WALK_FILES = 12000;

// CompressProgressResponse.Status
export const START = 0;
export const SUCCESS = 1;
export const FAILED = 2;

// The asynchronous convention over a client of rpc_clients.mjs living in this process.
export function local(client) {
  return {
    library: client.library,
    unary: (method, json) => client.unary(method, json),
    async stream(method, json) {
      const rec = client.stream(method, json);
      return {
        state: async () => ({ messages: [...rec.messages], end: rec.end, headers: rec.headers }),
        cancel: async () => rec.cancel(),
      };
    },
  };
}

// Polls a stream until `done(state)` holds; fails with `what` and the last state after `ms`.
export async function until(stream, done, what, ms = 15000) {
  const deadline = performance.now() + ms;
  for (;;) {
    const st = await stream.state();
    if (done(st)) return st;
    if (st.end && st.end.code !== 0) assert.fail(`${what}: stream ended with ${JSON.stringify(st.end)}`);
    if (performance.now() > deadline) assert.fail(`${what}: timed out; state ${JSON.stringify(st).slice(0, 2000)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The fields every client shows of a progress event, whatever it makes of the score's.
const core = (e) => ({ id: e.id, status: e.status, compressedSize: e.compressedSize, error: e.error });
const mine0 = (ev, id) => ev.find((e) => e.id === id);

// A Restore or Remove reply as [id, outcome] pairs, after checking `success` (always true).
function outcomesOf(reply) {
  assert.equal(reply.success, true);
  return reply.outcomes.map((o) => [String(o.id), Number(o.outcome)]);
}

export async function ok(client, method, json) {
  const r = await client.unary(method, json);
  assert.ok(!r.error, `${method}: ${JSON.stringify(r.error)}`);
  return r.response;
}

// Width and height of an image held in `bytes`, read by ImageMagick.
export function dimensions(bytes) {
  const [w, h] = execFileSync("identify", ["-format", "%w %h", "-"], { input: bytes })
    .toString().split(" ").map(Number);
  return { width: w, height: h };
}

export function cacheName(p) {
  return Buffer.from(p).toString("base64url") + "=".repeat((3 - (Buffer.byteLength(p) % 3)) % 3);
}

// A folder for Include: a real photo, a file that only looks like a PNG, and WALK_FILES empty
// GIF-named files in a sub-folder. Paths in byte order: broken.png, bulk/..., photo.jpg.
export function makeFolder() {
  const dir = tempDir("vok-road-");
  execFileSync("convert", ["-size", "320x240", "plasma:fractal", "-quality", "97", path.join(dir, "photo.jpg")]);
  writeFileSync(path.join(dir, "broken.png"), "this is not an image\n");
  mkdirSync(path.join(dir, "bulk"));
  for (let i = 0; i < WALK_FILES; i++) {
    writeFileSync(path.join(dir, "bulk", `n${String(i).padStart(5, "0")}.gif`), "");
  }
  return {
    dir,
    photo: path.join(dir, "photo.jpg"),
    broken: path.join(dir, "broken.png"),
    photoBytes: readFileSync(path.join(dir, "photo.jpg")),
  };
}

// The road itself. `server` is the harness's running server. `view.load(url)` shows an image
// the way the client shows it and gives { ok, width, height }; `view.afterImages(urls)` runs
// extra checks while the image is compressed (the browser checks its cache there).
export async function roadOfOneImage({ client, server, view }) {
  const folder = makeFolder();

  // 1. The progress stream and the tick stream are open before anything else; the progress
  // stream's headers come once it holds the subscriber slot.
  const started = performance.now();
  const progress = await client.stream("CompressProgress", {});
  const ticks = await client.stream("SubscribeTick", {});
  try {
    await followRoad(client, server, view, folder, progress, ticks, started);
  } finally {
    await ticks.cancel();
    await progress.cancel();
    rmSync(folder.dir, { recursive: true, force: true });
  }
}

async function followRoad(client, server, view, folder, progress, ticks, started) {
  const url = (id, type) => `${server.baseUrl}/image/${id}/${type}`;
  const subscribed = await until(progress, (s) => s.headers !== null, "progress stream headers", 5000);
  await until(ticks, (s) => s.messages.length >= 1, "first tick", 5000);
  // A library that does not report headers: the first tick, about a second after both streams
  // were opened, stands in for them (the slot is taken long before).
  if (subscribed.headers === "unreported") {
    console.log("NOT CHECKED: this library reports no headers; the first tick stands in for the subscription");
  }

  // 2. Include the folder: progress while the walk runs, the completion message last.
  const called = performance.now();
  const include = await client.stream("Include", { paths: [folder.dir] });
  const inc = await until(include, (s) => s.end, "Include", 60000);
  const took = inc.messages.at(-1).at - called;
  assert.deepEqual(inc.end, { code: 0, message: "" });
  const msgs = inc.messages;
  const done = msgs.at(-1).msg;
  const steps = msgs.slice(0, -1);
  assert.equal(done.done, true, "completion message last");
  // A walk that ends within one interval sends the completion alone; a longer one reports while
  // it runs.
  if (took >= 200) assert.ok(steps.length >= 1, `no progress message in a walk of ${took} ms`);
  else console.log(`NOT CHECKED: progress during the walk (the walk took ${Math.round(took)} ms, under one interval)`);
  let last = 0;
  for (const { msg } of steps) {
    assert.equal(msg.done, false);
    assert.deepEqual(msg.images, []);
    assert.ok(msg.included >= last, "included never goes down");
    assert.ok(!msg.sampleName.includes("/"), `sample name is a bare file name: ${msg.sampleName}`);
    last = msg.included;
  }
  if (steps.length > 0) {
    assert.ok(last <= WALK_FILES + 2, `progress counted ${last}`);
    // Held back to the end, every message would arrive in the same instant.
    assert.ok(msgs.at(-1).at - steps[0].at >= 40,
      `progress arrived while the walk ran: first ${steps[0].at}, completion ${msgs.at(-1).at}`);
  }
  assert.equal(done.included, WALK_FILES + 2);
  assert.equal(done.sampleName, "photo.jpg", "the walk's last name");
  const paths = done.images.map((i) => i.path);
  assert.deepEqual(paths, [...paths].sort(), "new images in path order");
  done.images.forEach((img, i) => {
    // The server may have registered images before (a shared server): consecutive ids from
    // wherever it stands, in path order.
    assert.equal(img.id, done.images[0].id + i, "consecutive ids in path order");
    assert.equal(img.compressedSize, 0);
  });
  const photo = done.images.at(-1);
  const broken = done.images[0];
  assert.equal(photo.path, folder.photo);
  assert.equal(broken.path, folder.broken);
  assert.equal(photo.originalSize, folder.photoBytes.length);
  assert.equal(broken.originalSize, statSync(folder.broken).size);

  // 3. Compress the photo in place and the false PNG: START and the outcome for each.
  assert.deepEqual(await ok(client, "Compress", { ids: [photo.id, broken.id] }), { success: true, outcomes: [] });
  const ev = (await until(progress, (s) => s.messages.length >= 4, "compression events", 60000))
    .messages.map((m) => m.msg);
  assert.equal(ev.length, 4, JSON.stringify(ev));
  for (const id of [photo.id, broken.id]) {
    const mine = ev.filter((e) => e.id === id);
    assert.equal(mine.length, 2, `two events for ${id}: ${JSON.stringify(ev)}`);
    assert.deepEqual(core(mine[0]), { id, status: START, compressedSize: 0, error: "" }, "START first, id alone");
  }
  const [photoDone] = ev.filter((e) => e.id === photo.id && e.status !== START);
  const [brokenDone] = ev.filter((e) => e.id === broken.id && e.status !== START);
  assert.deepEqual(core(brokenDone), { id: broken.id, status: FAILED, compressedSize: 0, error: "FORMAT_NOT_SUPPORTED" });
  // The score's fields: set on a success only (clients show the others as absent or false).
  for (const e of [mine0(ev, photo.id), mine0(ev, broken.id), brokenDone]) assert.ok(!e.score && !e.scoreResized, JSON.stringify(e));
  assert.ok(photoDone.score > 0 && photoDone.score <= 100, JSON.stringify(photoDone));
  assert.equal(photoDone.status, SUCCESS, JSON.stringify(photoDone));
  const onDisk = readFileSync(folder.photo);
  assert.equal(photoDone.compressedSize, onDisk.length, "size reported = file written");
  assert.ok(onDisk.length < folder.photoBytes.length, "smaller than the original");
  const backup = path.join(server.cacheDir, "backup", cacheName(folder.photo));
  assert.ok(readFileSync(backup).equals(folder.photoBytes), "in place: the original kept as backup");

  // 4. Original, compressed and thumbnail as the client shows them.
  for (const [type, width, height] of [["original", 320, 240], ["compressed", 320, 240], ["thumbnail", 120, 90]]) {
    const shown = await view.load(url(photo.id, type));
    assert.deepEqual(shown, { ok: true, width, height }, `${type} shown`);
  }
  await view.afterImages?.({ original: url(photo.id, "original"), compressed: url(photo.id, "compressed"),
    thumbnail: url(photo.id, "thumbnail") });
  const get = async (id, type) => raw({ port: server.port, path: `/image/${id}/${type}` });
  assert.ok((await get(photo.id, "original")).body.equals(folder.photoBytes), "original = the backup's bytes");
  assert.ok((await get(photo.id, "compressed")).body.equals(onDisk), "compressed = the file written");
  const thumbFile = path.join(server.cacheDir, "thumbnail", cacheName(folder.photo));
  assert.ok((await get(photo.id, "thumbnail")).body.equals(readFileSync(thumbFile)), "thumbnail = cache file");
  assert.deepEqual(dimensions(readFileSync(thumbFile)), { width: 120, height: 90 });

  // 5. Restore: the original is back, the compressed view is gone.
  assert.deepEqual(outcomesOf(await ok(client, "Restore", { ids: [photo.id] })), [[String(photo.id), 1 /* RESTORED */]]);
  assert.ok(readFileSync(folder.photo).equals(folder.photoBytes), "restored byte for byte");
  assert.equal((await get(photo.id, "compressed")).status, 404);
  assert.ok(!existsSync(backup), "backup deleted");

  // 6. Remove: the image is forgotten and its thumbnail deleted; the file itself stays.
  assert.deepEqual(outcomesOf(await ok(client, "Remove", { ids: [photo.id, broken.id] })),
    [[String(photo.id), 2 /* REMOVED */], [String(broken.id), 2]]);
  for (const type of ["original", "thumbnail"]) assert.equal((await get(photo.id, type)).status, 404, type);
  assert.ok(!existsSync(thumbFile), "thumbnail deleted");
  assert.ok(existsSync(folder.photo));

  // 7. Ticks came one a second as they were sent, all along.
  const tk = await until(ticks, (s) => s.messages.length >= 3 && performance.now() - started > 3000, "ticks", 10000);
  checkTicks(tk.messages);
  assert.equal((await progress.state()).messages.length, 4, "no further compression events");
}

// Ticks arrive about a second apart with consecutive timestamps: a stream buffered by the
// server, a proxy or the library would deliver them in bursts. A busy page may take one tick a
// few hundred milliseconds late, on a loaded machine almost a whole second (the next gap is then
// short, but never the near-zero gap of a burst), so single gaps get a wide margin and the
// whole run is held to its pace.
export function checkTicks(ticks) {
  assert.ok(ticks.length >= 3, `ticks: ${ticks.length}`);
  for (let i = 1; i < ticks.length; i++) {
    const gap = ticks[i].at - ticks[i - 1].at;
    assert.ok(gap > 40 && gap < 2500, `tick ${i} came ${gap.toFixed(0)} ms after the one before`);
    assert.ok([1, 2].includes(ticks[i].msg.timestamp - ticks[i - 1].msg.timestamp));
  }
  const span = ticks.at(-1).at - ticks[0].at;
  assert.ok(span >= (ticks.length - 1) * 700, `${ticks.length} ticks arrived within ${span.toFixed(0)} ms`);
  assert.ok(Math.abs(ticks.at(-1).msg.timestamp - Date.now() / 1000) < 5, "timestamps are now");
}

// CompressSync: a success into an output folder and a failure with status UNKNOWN and the
// pipeline's text.
export async function compressSyncCases(client) {
  const dir = tempDir("vok-sync-");
  const out = tempDir("vok-sync-out-");
  const input = path.join(dir, "pic.png");
  execFileSync("convert", ["-size", "200x150", "gradient:red-blue", input]);
  execFileSync("convert", ["-size", "16x16", "xc:white", path.join(dir, "pic.bmp")]);
  try {
    await syncCases(client, dir, out, input);
  } finally {
    for (const d of [dir, out]) rmSync(d, { recursive: true, force: true });
  }
}

async function syncCases(client, dir, out, input) {
  const { score, scoreResized, scoreFirstFrame, ...r } =
    await ok(client, "CompressSync", { path: input, options: { outputDir: out } });
  assert.ok(score > 0 && score <= 100, `score ${score}`);
  assert.deepEqual([scoreResized, scoreFirstFrame], [false, false]);
  assert.deepEqual(r, {
    status: 0, compressedSize: statSync(path.join(out, "pic.png")).size,
    compressedPath: path.join(out, "pic.png"), type: "png", error: "",
  });
  assert.ok(r.compressedSize < statSync(input).size);
  for (const [p, message] of [
    [path.join(dir, "pic.bmp"), /^FORMAT_NOT_SUPPORTED$/],
    [path.join(dir, "missing.jpg"), /no such file or directory/],
  ]) {
    const f = await client.unary("CompressSync", { path: p });
    assert.equal(f.error?.code, 2, `${p}: ${JSON.stringify(f)}`);
    assert.match(f.error.message, message);
  }
}
