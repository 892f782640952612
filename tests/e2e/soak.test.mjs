// Load and soak: several clients at once for a bounded time against the real server and the real
// encoders. Each client owns a folder of small generated pictures and goes round after round:
// Include, Compress (in place, into an output folder, to WebP in place, to WebP in an output
// folder), the outcomes on the UI's CompressProgress stream, original, compressed and thumbnail
// GETs checked by checksum, Restore (some rounds while the compression still runs), Remove.
// Beside them: tick streams, a viewer fetching images of everyone, a load generator on /info,
// readers that stop reading a large image, and half-sent requests.
//
// Afterwards the server is alive and answers at once, every original is accounted for by checksum
// (at its path, or as a complete backup), no temporary name is left beside the pictures, and once
// idle the server holds no more descriptors or threads than after the first round, with its
// resident memory near that level.
//
// SOAK_SECONDS (default 75) bounds the soak after the first round.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { test } from "node:test";

import { startServer, tempDir } from "./harness.mjs";

const SOAK_SECONDS = Number(process.env.SOAK_SECONDS ?? 75);
const CLIENTS = 3;
// The server closes an idle keep-alive connection after its head deadline (10 s): counts are
// taken once that has passed.
const SETTLE_MS = 11500;
// The longest a tick stream may stay silent, its first tick included.
const MAX_TICK_GAP_MS = 5000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");
const convert = (...args) => execFileSync("convert", args);

const MODES = [
  { name: "in place", options: () => ({}) },
  { name: "output folder", options: (c) => ({ outputDir: c.outDir }) },
  { name: "WebP in place", options: () => ({ format: "webp_lossy" }) },
  { name: "WebP output folder", options: (c) => ({ outputDir: c.outDir, format: "webp_lossless" }) },
];

// What the run counts; printed at the end.
const stats = {
  rounds: 0, raceRounds: 0, images: 0, successes: 0, failures: 0, rpcCalls: 0, imageGets: 0,
  info: 0, ticks: 0, stalledCut: 0, halfSent408: 0, halfBodies: 0, floodsCut: 0, errors: [], failedWhy: {},
};
const fault = (what) => {
  stats.errors.push(what);
  if (stats.errors.length <= 20) console.log(`soak: ERROR ${what}`);
};

// One GET on a keep-alive agent; resolves with status and body, never rejects.
function get(agent, port, target) {
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path: target, agent }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      res.on("error", (e) => resolve({ status: 0, error: e.message }));
    });
    req.setTimeout(30000, () => req.destroy(new Error("no answer in 30 s")));
    req.on("error", (e) => resolve({ status: 0, error: e.message }));
  });
}

function procStatus(pid) {
  const st = readFileSync(`/proc/${pid}/status`, "utf8");
  return {
    fds: readdirSync(`/proc/${pid}/fd`).length,
    threads: readdirSync(`/proc/${pid}/task`).length,
    rssKiB: Number(/VmRSS:\s+(\d+)/.exec(st)[1]),
    // A sanitizer build maps terabytes of shadow memory; its allocator keeps freed blocks in
    // quarantine, so its resident memory says nothing about leaks.
    sanitized: Number(/VmSize:\s+(\d+)/.exec(st)[1]) > 2 ** 30,
  };
}

function fdKinds(pid) {
  const kinds = {};
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let t = "?";
    try {
      t = readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/\[\d+\]|:\d+$/g, "");
    } catch {
      // closed meanwhile
    }
    kinds[t] = (kinds[t] ?? 0) + 1;
  }
  return kinds;
}

// Every file below `dir` with its checksum.
function hashes(dir, into = new Set()) {
  if (!existsSync(dir)) return into;
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) hashes(p, into);
    else if (e.isFile()) into.add(sha(readFileSync(p)));
  }
  return into;
}

// Follows the UI's CompressProgress stream: the last outcome and whether a START came, by id.
function progressFollower(s) {
  const abort = new AbortController();
  const seen = new Map();
  const state = { seen, abort: () => abort.abort(), ended: false };
  let headers;
  const headed = new Promise((r) => (headers = r));
  state.done = (async () => {
    try {
      for await (const m of s.client.compressProgress({}, { signal: abort.signal, onHeader: headers })) {
        const id = String(m.id);
        const e = seen.get(id) ?? { started: 0, outcomes: [] };
        if (m.status === 0) e.started++;
        else e.outcomes.push({ status: m.status, error: m.error, size: Number(m.compressedSize) });
        seen.set(id, e);
      }
    } catch (e) {
      if (!abort.signal.aborted) fault(`progress stream ended: ${e.message}`);
    }
    state.ended = true;
  })();
  // Resolves once the reply's headers came: the subscription is in place.
  state.subscribed = Promise.race([headed, state.done.then(() => {
    throw new Error("progress stream ended before its headers");
  })]);
  return state;
}

// How long this process itself could not run: its event loop held up by its own work, or the
// whole machine paused (a virtual machine being snapshotted stops every clock reader for as long).
// A stream's silence within such a stretch is not the server's. A beat is due every 100 ms; what
// comes later than 200 ms counts, the stretch still running included.
function freezeWatch() {
  let frozen = 0;
  let beat = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    frozen += Math.max(0, now - beat - 200);
    beat = now;
  }, 100);
  return {
    ms: () => frozen + Math.max(0, performance.now() - beat - 200),
    stop: () => clearInterval(timer),
  };
}

// Follows a tick stream: counts the ticks and keeps the longest silence between the call's start,
// the ticks and now (a heartbeat that went quiet for seconds would tell the UI the back end hung),
// less the time this process was frozen.
function tickFollower(s, freeze) {
  const abort = new AbortController();
  let last = performance.now();
  let frozenAtLast = freeze.ms();
  const silence = () => performance.now() - last - (freeze.ms() - frozenAtLast);
  const state = {
    count: 0,
    longestGapMs: 0,
    ended: false,
    abort: () => abort.abort(),
    // The longest silence so far, the one still running included.
    gapMs: () => Math.round(Math.max(state.longestGapMs, silence())),
  };
  state.done = (async () => {
    try {
      for await (const _ of s.client.subscribeTick({}, { signal: abort.signal })) {
        state.longestGapMs = Math.max(state.longestGapMs, silence());
        last = performance.now();
        frozenAtLast = freeze.ms();
        state.count++;
        stats.ticks++;
      }
    } catch (e) {
      if (!abort.signal.aborted) fault(`tick stream ended: ${e.message}`);
    }
    state.ended = true;
  })();
  return state;
}

async function until(cond, ms, what) {
  const end = performance.now() + ms;
  while (!cond()) {
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

async function include(s, paths) {
  let last;
  for await (const m of s.client.include({ paths })) last = m;
  stats.rpcCalls++;
  return last.images;
}

// One client's folder: two JPEGs, two PNGs and a GIF, random each time.
function makeClient(root, n) {
  const dir = path.join(root, `client${n}`);
  const outDir = path.join(root, `out${n}`);
  mkdirSync(dir);
  mkdirSync(outDir);
  const files = {
    "a.jpg": ["-size", "200x150", "plasma:", "-quality", "97"],
    "b.jpg": ["-size", "160x160", "plasma:fractal", "-quality", "95"],
    "c.png": ["-size", "160x120", "plasma:"],
    "d.png": ["-size", "120x120", "gradient:red-blue"],
    "e.gif": ["-size", "90x70", "plasma:"],
  };
  const originals = new Map();
  for (const [name, args] of Object.entries(files)) {
    const p = path.join(dir, name);
    convert(...args, p);
    originals.set(p, sha(readFileSync(p)));
  }
  return { n, dir, outDir, originals, round: 0 };
}

// Every original at its path, byte for byte, and nothing else in the folder.
function checkFolder(c, when) {
  for (const [p, want] of c.originals) {
    if (!existsSync(p)) fault(`${when}: ${p} missing`);
    else if (sha(readFileSync(p)) !== want) fault(`${when}: ${p} differs from its original`);
  }
  const extra = readdirSync(c.dir).filter((f) => !c.originals.has(path.join(c.dir, f)));
  if (extra.length) fault(`${when}: left in ${c.dir}: ${extra.join(", ")}`);
}

// One round of one client.
async function clientRound(s, c, progress, agent, known) {
  const mode = MODES[c.round % MODES.length];
  const race = c.round % 3 === 2; // restore while the compression is still under way
  c.round++;
  const imgs = await include(s, [c.dir]);
  if (imgs.length !== c.originals.size) fault(`Include of ${c.dir} gave ${imgs.length} images`);
  const ids = imgs.map((i) => i.id);
  for (const i of imgs) known.push(String(i.id));
  const options = mode.options(c);
  const ok = await s.client.compress({ ids, options });
  stats.rpcCalls++;
  if (!ok.success) fault("Compress answered success false");
  const key = (id) => String(id);
  const finished = () => ids.every((id) => progress.seen.get(key(id))?.outcomes.length);

  if (race) {
    stats.raceRounds++;
    await sleep(50 * c.n);
    await s.client.restore({ ids });
    stats.rpcCalls++;
    // Restore takes the images that had not started out of the queue: only those that had
    // started end with an outcome.
    await sleep(500);
    await until(() => ids.every((id) => {
      const e = progress.seen.get(key(id));
      return !e || e.outcomes.length >= e.started;
    }), 120000, `outcomes of ${c.dir} (${mode.name})`);
  } else {
    await until(finished, 120000, `outcomes of ${c.dir} (${mode.name})`);
    for (const img of imgs) {
      const out = progress.seen.get(key(img.id)).outcomes.at(-1);
      if (out.status === 1) stats.successes++;
      else {
        stats.failures++;
        const why = `${mode.name}, ${path.extname(img.path)}: ${out.error}`;
        stats.failedWhy[why] = (stats.failedWhy[why] ?? 0) + 1;
      }
      const want = c.originals.get(img.path);
      const base = `/image/${img.id}`;
      const orig = await get(agent, s.port, `${base}/original`);
      const comp = await get(agent, s.port, `${base}/compressed`);
      const thumb = await get(agent, s.port, `${base}/thumbnail`);
      stats.imageGets += 3;
      if (orig.status !== 200 || sha(orig.body) !== want) {
        fault(`${mode.name}: original of ${img.path}: ${orig.status}, ${orig.error ?? "bytes differ"}`);
      }
      if (out.status === 1 && (comp.status !== 200 || comp.body.length !== out.size)) {
        fault(`${mode.name}: compressed of ${img.path}: ${comp.status}`);
      }
      if (thumb.status !== 200 || thumb.body.length === 0) fault(`thumbnail of ${img.path}: ${thumb.status}`);
    }
  }
  await s.client.restore({ ids });
  stats.rpcCalls++;
  checkFolder(c, `after Restore (${mode.name}${race ? ", during the run" : ""})`);
  await s.client.remove({ ids });
  stats.rpcCalls++;
  stats.images += ids.length;
  stats.rounds++;
}

// Runs `fn` again and again until `stop()`, each run caught and counted.
async function loop(stop, fn, pauseMs = 0) {
  while (!stop()) {
    try {
      await fn();
    } catch (e) {
      fault(e.message);
      await sleep(200);
    }
    if (pauseMs) await sleep(pauseMs);
  }
}

// A raw connection; `pause` before it connects keeps Node from reading a byte of the reply.
function rawConn(port, bytes, { pause = false } = {}) {
  const sock = new net.Socket();
  if (pause) sock.pause();
  sock.on("error", () => {});
  sock.connect({ host: "127.0.0.1", port }, () => sock.write(bytes));
  return sock;
}

// The side loads: /info generator, viewer, stalled readers, half-sent requests.
function sideLoads(s, known, bigTarget, bigSize) {
  let stopped = false;
  const stop = () => stopped;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
  const open = new Set();
  const tasks = [];
  // /info as fast as two keep-alive connections allow, with a breath now and then so the
  // encoders keep a share of the two cores.
  for (let k = 0; k < 2; k++) {
    tasks.push(loop(stop, async () => {
      for (let i = 0; i < 50 && !stopped; i++) {
        const r = await get(agent, s.port, "/info");
        if (r.status !== 200 || r.body.toString() !== '{"ack":true}') fault(`/info: ${r.status} ${r.error ?? ""}`);
        else stats.info++;
      }
    }, 5));
  }
  // A viewer: any of the images included lately, any kind; 404 once it is removed.
  tasks.push(loop(stop, async () => {
    if (!known.length) return;
    const recent = known.slice(-60);
    const id = recent[Math.floor(Math.random() * recent.length)];
    const type = ["original", "compressed", "thumbnail"][Math.floor(Math.random() * 3)];
    const r = await get(agent, s.port, `/image/${id}/${type}`);
    stats.imageGets++;
    if (r.status !== 200 && r.status !== 404) fault(`viewer /image/${id}/${type}: ${r.status} ${r.error ?? ""}`);
  }, 20));
  // Readers that stop reading a large image. Each is read again once the server has logged that
  // it cut this client off; the reply must end short of the whole file.
  const pending = [];
  tasks.push(loop(stop, async () => {
    const sock = rawConn(s.port, `GET ${bigTarget} HTTP/1.1\r\nHost: localhost\r\n\r\n`, { pause: true });
    await new Promise((r) => (sock.localPort ? r() : sock.once("connect", r)));
    // Counted, not just found: a later connection may get the same local port.
    const me = `client 127.0.0.1:${sock.localPort} took no reply bytes`;
    const lines = () => s.output().split(me).length - 1;
    const earlier = lines();
    pending.push((async () => {
      const began = performance.now();
      while (lines() === earlier && performance.now() < began + 60000) await sleep(200);
      const waited = performance.now() - began;
      let got = 0;
      const closed = await new Promise((resolve) => {
        const t = setTimeout(() => resolve(false), 10000);
        sock.on("data", (d) => (got += d.length));
        sock.once("end", () => { clearTimeout(t); resolve(true); });
        sock.once("close", () => { clearTimeout(t); resolve(true); });
        sock.resume();
      });
      sock.destroy();
      if (!closed || got >= bigSize) {
        fault(`a stalled image reader was not cut off (got ${got} of ${bigSize} bytes; ` +
              `${lines() > earlier ? "" : "no "}stall line after ${waited} ms)`);
      }
      else stats.stalledCut++;
    })());
  }, 2000));
  // Half-sent requests, one a second: a head cut short ends with 408 once the head deadline has
  // passed; a gRPC-web call whose body stops part-way gets 408 once the body has stalled as long.
  let half = 0;
  tasks.push(loop(stop, async () => {
    const body = half++ % 2 === 1;
    const sock = rawConn(s.port, body
      ? "POST /Service/Restore HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/grpc-web+proto\r\ncontent-length: 100\r\n\r\n\0\0\0\0\x5f"
      : "GET /info HTTP/1.1\r\nHost: loc");
    open.add(sock);
    let got = "";
    sock.on("data", (d) => (got += d.toString("latin1")));
    sock.once("close", () => {
      open.delete(sock);
      if (stopped) return;
      if (body && got.startsWith("HTTP/1.1 408 ")) stats.halfBodies++;
      else if (!body && got.startsWith("HTTP/1.1 408 ")) stats.halfSent408++;
      else fault(`half-sent ${body ? "body" : "head"}: ${JSON.stringify(got.slice(0, 40))}`);
    });
  }, 1000));
  // Endless chunk extensions and trailer sections, one every 2 s: each is cut off with 400 or
  // 431 after the read buffer's worth, however much the client would send.
  let floods = 0;
  tasks.push(loop(stop, async () => {
    const trailers = floods++ % 2 === 1;
    const sock = rawConn(s.port, "POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
      (trailers ? "0\r\n" : "1;a="));
    open.add(sock);
    let got = "";
    sock.on("data", (d) => (got += d.toString("latin1")));
    // The head goes out on connect; the endless part after it.
    await new Promise((r) => {
      sock.once("connect", r);
      sock.once("close", r);
    });
    const block = Buffer.alloc(64 * 1024, trailers ? `X-T: ${"v".repeat(57)}\r\n` : "b", "latin1");
    let sent = 0;
    const closed = new Promise((r) => sock.once("close", r));
    let isClosed = false;
    closed.then(() => (isClosed = true));
    while (!isClosed && !sock.destroyed && sent < 4 * 1024 * 1024) {
      sent += block.length;
      if (!sock.write(block)) await Promise.race([new Promise((r) => sock.once("drain", r)), closed]);
    }
    await Promise.race([closed, sleep(10000)]);
    open.delete(sock);
    sock.destroy();
    if (stopped) return;
    if (got.startsWith(trailers ? "HTTP/1.1 431 " : "HTTP/1.1 400 ")) stats.floodsCut++;
    else fault(`endless ${trailers ? "trailers" : "chunk extension"}: ${JSON.stringify(got.slice(0, 40))}`);
  }, 2000));
  return {
    async stop() {
      stopped = true;
      await Promise.all(tasks);
      await Promise.all(pending);
      for (const sock of open) sock.destroy();
      agent.destroy();
    },
  };
}

test("load and soak: several clients at once, then nothing leaked and every original kept", { timeout: (SOAK_SECONDS + 300) * 1000 }, async () => {
  const root = tempDir("vok-soak-");
  const clients = Array.from({ length: CLIENTS }, (_, n) => makeClient(root, n));
  const bigDir = path.join(root, "big");
  mkdirSync(bigDir);
  const big = path.join(bigDir, "noise.png");
  convert("-size", "2000x1600", "xc:", "+noise", "Random", "-depth", "8", big);
  const bigSize = statSync(big).size;
  const bigSha = sha(readFileSync(big));

  const s = await startServer();
  const pid = s.proc.pid;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  // Ended before the server stops, so that a failed run does not also report their ending.
  const followers = [];
  const freeze = freezeWatch();
  try {
    const [bigImg] = await include(s, [big]);
    const bigTarget = `/image/${bigImg.id}/original`;
    const known = [];
    const progress = progressFollower(s);
    const ticks = [tickFollower(s, freeze), tickFollower(s, freeze)];
    followers.push(progress, ...ticks);
    await progress.subscribed;
    const startedAt = performance.now();

    // First round: every client once, with the side loads.
    let side = sideLoads(s, known, bigTarget, bigSize);
    await Promise.all(clients.map((c) => clientRound(s, c, progress, agent, known)));
    await side.stop();
    await sleep(SETTLE_MS);
    const first = procStatus(pid);
    const firstKinds = fdKinds(pid);
    console.log(`soak: after the first round (${((performance.now() - startedAt) / 1000).toFixed(0)} s): ` +
                `${first.fds} fds, ${first.threads} threads, VmRSS ${first.rssKiB} KiB`);

    // The soak.
    const soakStart = performance.now();
    const end = soakStart + SOAK_SECONDS * 1000;
    side = sideLoads(s, known, bigTarget, bigSize);
    let peakRss = first.rssKiB;
    const sampler = setInterval(() => {
      try {
        peakRss = Math.max(peakRss, procStatus(pid).rssKiB);
      } catch {
        // the check below reports a dead server
      }
    }, 1000);
    await Promise.all(clients.map((c) => loop(() => performance.now() >= end, () => clientRound(s, c, progress, agent, known))));
    clearInterval(sampler);
    await side.stop();
    const soakSeconds = (performance.now() - soakStart) / 1000;
    assert.equal(s.proc.exitCode, null, `server exited: ${s.errors()}`);

    // The UI is answered at once after the storm.
    const t0 = performance.now();
    const info = await get(agent, s.port, "/info");
    assert.equal(info.status, 200);
    const infoMs = performance.now() - t0;

    // Ticks kept coming on both streams: each is still open and never went quiet for long. A
    // tick comes a second after the previous one was sent, so under this load (and a sanitizer's
    // slowdown) they come somewhat less often than once a second; the count is printed below.
    const tickCounts = ticks.map((t) => t.count);
    const tickGaps = ticks.map((t) => t.gapMs());
    const elapsed = (performance.now() - startedAt) / 1000;
    for (const t of ticks) {
      assert.ok(!t.ended, `a tick stream ended after ${t.count} ticks`);
      assert.ok(t.gapMs() <= MAX_TICK_GAP_MS, `a tick stream went quiet for ${t.gapMs()} ms`);
    }

    // Every original accounted for: at its path (every image was restored), or as a complete
    // backup in the cache.
    const backups = hashes(path.join(s.cacheDir, "backup"));
    let atPath = 0;
    let inBackup = 0;
    for (const c of clients) {
      for (const [p, want] of c.originals) {
        if (existsSync(p) && sha(readFileSync(p)) === want) atPath++;
        else if (backups.has(want)) inBackup++;
        else fault(`original of ${p} lost`);
      }
      checkFolder(c, "at the end");
    }
    if (sha(readFileSync(big)) === bigSha) atPath++;
    else fault("the large image changed");

    agent.destroy();
    await sleep(SETTLE_MS);
    const last = procStatus(pid);
    const lastKinds = fdKinds(pid);
    const served = stats.info + stats.imageGets + stats.rpcCalls;
    console.log(`soak: ${soakSeconds.toFixed(0)} s of soak, ${CLIENTS} clients, ${stats.rounds} rounds ` +
                `(${stats.raceRounds} with Restore during the run), ${stats.images} images queued ` +
                `(${stats.successes} successes, ${stats.failures} failures reported by the server)`);
    console.log(`soak: requests served ${served}: /info ${stats.info}, image GETs ${stats.imageGets}, ` +
                `RPC calls ${stats.rpcCalls}; ticks ${tickCounts.join("+")} in ${elapsed.toFixed(0)} s ` +
                `(longest silence ${Math.max(...tickGaps)} ms, this process frozen ` +
                `${Math.round(freeze.ms())} ms in all); stalled readers cut ` +
                `${stats.stalledCut}; half-sent heads answered 408 ${stats.halfSent408}, half-sent bodies ` +
                `answered 408 ${stats.halfBodies}; endless chunk lines and trailers cut ${stats.floodsCut}; ` +
                `errors ${stats.errors.length}`);
    console.log(`soak: failures by mode and kind: ${JSON.stringify(stats.failedWhy)}`);
    console.log(`soak: originals ${atPath} at their path, ${inBackup} only as a backup; ` +
                `/info after the soak answered in ${infoMs} ms`);
    console.log(`soak: fds ${first.fds} -> ${last.fds}, threads ${first.threads} -> ${last.threads}, ` +
                `VmRSS ${first.rssKiB} KiB after the first round, peak ${peakRss} KiB, ${last.rssKiB} KiB after`);
    assert.deepEqual(stats.errors, []);
    assert.ok(stats.rounds > CLIENTS, `only ${stats.rounds} rounds`);
    assert.ok(stats.stalledCut > 0 && stats.halfSent408 > 0 && stats.halfBodies > 0 && stats.floodsCut > 0, "the bad clients never ran");
    assert.ok(last.fds <= first.fds, `descriptors ${first.fds} -> ${last.fds}: ` +
              `${JSON.stringify(firstKinds)} -> ${JSON.stringify(lastKinds)}`);
    assert.ok(last.threads <= first.threads, `threads ${first.threads} -> ${last.threads}`);
    if (last.sanitized) console.log("soak: sanitizer build: VmRSS not compared");
    else assert.ok(last.rssKiB <= first.rssKiB * 1.25 + 16384, `VmRSS ${first.rssKiB} KiB -> ${last.rssKiB} KiB`);
    ticks.forEach((t) => t.abort());
    progress.abort();
    assert.equal(s.proc.exitCode, null);
    assert.equal(s.errors(), "", "the server wrote fault reports");
  } finally {
    freeze.stop();
    followers.forEach((f) => f.abort());
    agent.destroy();
    await s.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
