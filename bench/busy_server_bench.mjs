// What the UI waits for while the server compresses: the real server, driven over HTTP and
// gRPC-web as the UI drives it.
//   1. One compression runs for a minute (an encoder that sleeps 60 s before the real cjpeg-mod):
//      p50/p99 of image GETs (original), thumbnails and Restore/Remove of other ids, then the
//      time a Restore of the running image takes to answer.
//   2. Both cores encoding (two workers, the real encoders on large photos): p50/p99 of a small
//      unary call (Restore with no ids) on one keep-alive connection.
// Run through bench/busy_server_bench.sh, which sets the server, descriptor and tool directory.
import { execFileSync } from "node:child_process";
import { copyFileSync, chmodSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";

import { raw, startServer, tempDir as harnessTempDir, TOOL_DIR } from "../tests/e2e/harness.mjs";

// Every folder made here is removed at the end.
const made = [];
const tempDir = (prefix) => {
  const d = harnessTempDir(prefix);
  made.push(d);
  return d;
};

const SECONDS = Number(process.env.VOK_BENCH_SECONDS ?? 20);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentiles(label, ms) {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  console.log(`${label.padEnd(34)} n=${String(s.length).padStart(6)}  p50 ${at(0.5).toFixed(2)} ms  p99 ${at(0.99).toFixed(2)} ms  max ${s[s.length - 1].toFixed(2)} ms`);
}

async function timed(fn) {
  const t = performance.now();
  await fn();
  return performance.now() - t;
}

async function waitFor(events, pred, timeoutMs) {
  const deadline = performance.now() + timeoutMs;
  while (!events.some(pred)) {
    if (performance.now() > deadline) throw new Error("event did not come");
    await sleep(20);
  }
}

function subscribe(client) {
  const events = [];
  const abort = new AbortController();
  let headers;
  const ready = new Promise((r) => (headers = r));
  const done = (async () => {
    try {
      for await (const m of client.compressProgress({}, { signal: abort.signal, onHeader: headers })) events.push(m);
    } catch {
      // ended by the abort
    }
  })();
  return { events, ready, stop: async () => { abort.abort(); await done; } };
}

// A tool directory of the real encoders, with cjpeg-mod sleeping `delay` seconds first.
function slowTools(delay) {
  const dir = tempDir("vok-bench-tools-");
  for (const t of readdirSync(TOOL_DIR)) symlinkSync(path.join(TOOL_DIR, t), path.join(dir, t));
  const cjpeg = path.join(dir, "cjpeg-mod");
  execFileSync("rm", [cjpeg]);
  writeFileSync(cjpeg, `#!/bin/sh\nsleep ${delay}\nexec '${path.join(TOOL_DIR, "cjpeg-mod")}' "$@"\n`);
  chmodSync(cjpeg, 0o755);
  return dir;
}

async function oneLongCompression() {
  const pics = tempDir("vok-bench-pics-");
  execFileSync("convert", ["-seed", "5", "-size", "640x480", "plasma:fractal", "-quality", "92", path.join(pics, "p000.jpg")]);
  for (let i = 1; i < 60; i++) copyFileSync(path.join(pics, "p000.jpg"), path.join(pics, `p${String(i).padStart(3, "0")}.jpg`));
  const s = await startServer({ binDir: slowTools(60), env: { vok_workers: "1" } });
  try {
    const sub = subscribe(s.client);
    await sub.ready;
    let last;
    for await (const m of s.client.include({ paths: [pics] })) last = m;
    const ids = last.images.map((i) => i.id);
    const [running, ...others] = ids;
    await s.client.compress({ ids: [running] });
    await waitFor(sub.events, (e) => e.id === running && e.status === 0, 10000);
    await sleep(500);  // the encoder under way
    const get = [], thumbFirst = [], thumb = [], restore = [], remove = [];
    const until = performance.now() + SECONDS * 1000;
    let k = 0;
    while (performance.now() < until && k < others.length - 1) {
      const id = others[k];
      get.push(await timed(() => raw({ port: s.port, path: `/image/${id}/original` })));
      thumbFirst.push(await timed(() => raw({ port: s.port, path: `/image/${id}/thumbnail` })));
      for (let j = 0; j < 20; j++) {
        get.push(await timed(() => raw({ port: s.port, path: `/image/${id}/original` })));
        thumb.push(await timed(() => raw({ port: s.port, path: `/image/${id}/thumbnail` })));
        restore.push(await timed(() => s.client.restore({ ids: [others[k + 1]] })));
      }
      remove.push(await timed(() => s.client.remove({ ids: [id] })));
      k++;
    }
    const thumbRunning = await timed(() => raw({ port: s.port, path: `/image/${running}/thumbnail` }));
    const restoreRunning = await timed(() => s.client.restore({ ids: [running] }));
    await waitFor(sub.events, (e) => e.id === running && e.status !== 0, 5000);
    const outcome = sub.events.find((e) => e.id === running && e.status !== 0);
    await sub.stop();
    console.log("== one compression running (an encoder of 60 s), 1 worker");
    percentiles("GET /image/<other>/original", get);
    percentiles("GET /image/<other>/thumbnail (made)", thumbFirst);
    percentiles("GET /image/<other>/thumbnail (kept)", thumb);
    percentiles("Restore of another id", restore);
    percentiles("Remove of another id", remove);
    console.log(`GET /image/<running>/thumbnail         ${thumbRunning.toFixed(1)} ms`);
    console.log(`Restore of the running image           ${restoreRunning.toFixed(1)} ms (outcome: ${outcome.error || "status " + outcome.status})`);
  } finally {
    await s.stop();
  }
}

async function bothCoresEncoding() {
  const pics = tempDir("vok-bench-big-");
  execFileSync("convert", ["-seed", "7", "-size", "1500x1000", "plasma:fractal", "-resize", "4000x3000!",
    "-attenuate", "0.3", "+noise", "Gaussian", "-quality", "92", path.join(pics, "b00.jpg")]);
  for (let i = 1; i < 8; i++) copyFileSync(path.join(pics, "b00.jpg"), path.join(pics, `b${String(i).padStart(2, "0")}.jpg`));
  const out = tempDir("vok-bench-out-");
  const s = await startServer({ env: { vok_workers: "2", vok_memory_budget: "0" } });
  try {
    const sub = subscribe(s.client);
    await sub.ready;
    let last;
    for await (const m of s.client.include({ paths: [pics] })) last = m;
    const ids = last.images.map((i) => i.id);
    await s.client.compress({ ids, options: { outputDir: out, format: "webp_lossless" } });
    await sleep(1500);  // both workers into their encoders
    const unary = [];
    const until = performance.now() + SECONDS * 1000;
    while (performance.now() < until) {
      unary.push(await timed(() => s.client.restore({ ids: [] })));
      if (sub.events.filter((e) => e.status !== 0).length >= ids.length) break;
    }
    const busy = sub.events.filter((e) => e.status !== 0).length < ids.length;
    await sub.stop();
    console.log(`== both cores encoding (2 workers, cwebp -lossless on 12 MP photos${busy ? "" : "; the batch ended early"})`);
    percentiles("Restore with no ids (unary)", unary);
  } finally {
    await s.stop();
  }
}

try {
  await oneLongCompression();
  await bothCoresEncoding();
} finally {
  for (const d of made) rmSync(d, { recursive: true, force: true });
}
