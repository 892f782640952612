// What the UI waits for while the server compresses: the real server, timed by grpc_bench (a
// C++ client on one keep-alive connection) and by a gRPC-web client from npm.
//   0. Idle (the reference run): GET of an image, of its kept thumbnail, a Restore of another id
//      and a Restore with no ids.
//   1. The same while one compression runs for a minute (an encoder that sleeps 60 s before the
//      real cjpeg-mod); then a thumbnail of the running image and a Restore of it (the time to
//      its answer, and its outcome).
//   2. The same small unary call while both cores encode (two workers, cwebp -lossless on 12 MP
//      photos).
// Run through bench/busy_server_bench.sh, which sets the server, descriptor, tool directory and
// grpc_bench.
import { execFile, execFileSync } from "node:child_process";
import { promisify } from "node:util";
import { chmodSync, copyFileSync, readdirSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import path from "node:path";

import { raw, startServer, tempDir as harnessTempDir, TOOL_DIR } from "../tests/e2e/harness.mjs";

const GRPC_BENCH = process.env.VOK_GRPC_BENCH;
const CALLS = Number(process.env.VOK_BENCH_CALLS ?? 3000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every folder made here is removed at the end.
const made = [];
const tempDir = (prefix) => {
  const d = harnessTempDir(prefix);
  made.push(d);
  return d;
};

// p50/p99 of CALLS requests on one keep-alive connection, in microseconds. Not a synchronous
// child: the server's log goes to this process, which must go on reading it meanwhile.
async function timeCalls(port, env) {
  const r = await promisify(execFile)(GRPC_BENCH, [String(CALLS), "1", "0.2"], {
    env: { ...process.env, VOK_BENCH_PORT: String(port), ...env },
    encoding: "utf8",
  });
  const m = /p50 ([\d.]+) us, p99 ([\d.]+) us, max ([\d.]+) us/.exec(r.stderr);
  if (!m) throw new Error(`grpc_bench: ${r.stderr}`);
  return { p50: Number(m[1]), p99: Number(m[2]), max: Number(m[3]) };
}

const rows = [];
function row(phase, what, t) {
  rows.push({ phase, what, ...t });
  console.log(`${phase.padEnd(24)} ${what.padEnd(30)} p50 ${t.p50.toFixed(0).padStart(6)} us  p99 ${t.p99.toFixed(0).padStart(6)} us  max ${t.max.toFixed(0).padStart(6)} us`);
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

async function waitFor(events, pred, timeoutMs) {
  const deadline = performance.now() + timeoutMs;
  while (!events.some(pred)) {
    if (performance.now() > deadline) throw new Error("event did not come");
    await sleep(20);
  }
}

// A tool directory of the real encoders, with cjpeg-mod sleeping `delay` seconds first.
function slowTools(delay) {
  const dir = tempDir("vok-bench-tools-");
  for (const t of readdirSync(TOOL_DIR)) symlinkSync(path.join(TOOL_DIR, t), path.join(dir, t));
  const cjpeg = path.join(dir, "cjpeg-mod");
  unlinkSync(cjpeg);
  writeFileSync(cjpeg, `#!/bin/sh\nsleep ${delay}\nexec '${path.join(TOOL_DIR, "cjpeg-mod")}' "$@"\n`);
  chmodSync(cjpeg, 0o755);
  return dir;
}

async function include(client, dir) {
  let last;
  for await (const m of client.include({ paths: [dir] })) last = m;
  return last.images.map((i) => i.id);
}

async function measureOthers(phase, port, other, another) {
  row(phase, `GET /image/${other}/original`, await timeCalls(port, { VOK_BENCH_GET: `/image/${other}/original` }));
  row(phase, `GET /image/${other}/thumbnail`, await timeCalls(port, { VOK_BENCH_GET: `/image/${other}/thumbnail` }));
  row(phase, `Restore of id ${another}`, await timeCalls(port, { VOK_BENCH_ID: String(another) }));
  row(phase, "Restore with no ids", await timeCalls(port, {}));
}

async function oneLongCompression() {
  const pics = tempDir("vok-bench-pics-");
  execFileSync("convert", ["-seed", "5", "-size", "640x480", "plasma:fractal", "-quality", "92", path.join(pics, "p0.jpg")]);
  for (let i = 1; i < 4; i++) copyFileSync(path.join(pics, "p0.jpg"), path.join(pics, `p${i}.jpg`));
  const s = await startServer({ binDir: slowTools(60), env: { vok_workers: "1" } });
  try {
    const sub = subscribe(s.client);
    await sub.ready;
    const [running, other, another, removed] = await include(s.client, pics);
    await raw({ port: s.port, path: `/image/${other}/thumbnail` });  // made once, then kept
    await measureOthers("idle", s.port, other, another);
    await s.client.compress({ ids: [running] });
    await waitFor(sub.events, (e) => e.id === running && e.status === 0, 10000);
    await sleep(500);  // the encoder under way
    await measureOthers("one compression running", s.port, other, another);
    let t = performance.now();
    await s.client.remove({ ids: [removed] });
    console.log(`${"one compression running".padEnd(24)} Remove of id ${removed}: ${(performance.now() - t).toFixed(1)} ms`);
    t = performance.now();
    const thumb = await raw({ port: s.port, path: `/image/${running}/thumbnail` });
    console.log(`${"one compression running".padEnd(24)} thumbnail of the running image: ${(performance.now() - t).toFixed(1)} ms (status ${thumb.status})`);
    t = performance.now();
    await s.client.restore({ ids: [running] });
    const restoreMs = performance.now() - t;
    await waitFor(sub.events, (e) => e.id === running && e.status !== 0, 5000);
    const outcome = sub.events.find((e) => e.id === running && e.status !== 0);
    console.log(`${"one compression running".padEnd(24)} Restore of the running image: ${restoreMs.toFixed(1)} ms (outcome ${outcome.error || outcome.status})`);
    await sub.stop();
  } finally {
    await s.stop();
  }
}

async function bothCoresEncoding() {
  const pics = tempDir("vok-bench-big-");
  execFileSync("convert", ["-seed", "7", "-size", "1000x750", "plasma:fractal", "-resize", "4000x3000!",
    "-attenuate", "0.3", "+noise", "Gaussian", "-quality", "92", path.join(pics, "b0.jpg")]);
  for (let i = 1; i < 6; i++) copyFileSync(path.join(pics, "b0.jpg"), path.join(pics, `b${i}.jpg`));
  const out = tempDir("vok-bench-out-");
  const s = await startServer({ env: { vok_workers: "2", vok_memory_budget: "0" } });
  try {
    const sub = subscribe(s.client);
    await sub.ready;
    const ids = await include(s.client, pics);
    row("idle", "Restore with no ids", await timeCalls(s.port, {}));
    await s.client.compress({ ids, options: { outputDir: out, format: "webp_lossless" } });
    await sleep(1500);  // both workers into their encoders
    const t = await timeCalls(s.port, {});
    const finished = sub.events.filter((e) => e.status !== 0).length;
    row("both cores encoding", "Restore with no ids", t);
    if (finished > 0) console.log(`(${finished} of ${ids.length} pictures finished while timing)`);
    await sub.stop();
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
