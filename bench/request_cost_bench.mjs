// What hostile requests cost the real server, and what the UI sees meanwhile:
//   1. 10 concurrent Restore calls of 4 MiB id lists (4 Mi packed zeros, the body a client can
//      send; now refused at its body limit unread) and 10 of the largest body the limit lets
//      through (512 KiB of packed zeros: decoded, then refused by the id count);
//   2. the connection cap filled with Include bodies of 4 MiB that stall one byte short;
//   3. GET /info p50/p99 on new connections while 3,000 sockets trickle a head (a byte every
//      2 s, reconnecting when dropped), timed from another process than the trickling one;
//   4. 100 connections sending heads of 12,800 tiny fields that never end.
// Peak resident memory of the server (sampled every 20 ms) above its idle figure for 1, 2 and 4.
//   node bench/request_cost_bench.mjs <vok-core> [trickling sockets]
// VOK_COST_PARTS (say "3") runs only the numbered parts.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

// The trickling clients of part 3, in a child process: `--trickle <port> <sockets>`. Each sends
// "GET /info HTTP/1.1\r\nHo" a byte every 2 s and reconnects when dropped; on SIGTERM it prints
// how many were open and how often they were dropped.
if (process.argv[2] === "--trickle") {
  const port = Number(process.argv[3]);
  const head = "GET /info HTTP/1.1\r\nHo";
  let open = 0, dropped = 0;
  const t0 = performance.now();
  const trickle = async () => {
    for (;;) {
      await new Promise((resolve) => {
        const sock = net.connect(port, "127.0.0.1");
        open++;
        let k = 0;
        const tick = () => { if (k >= head.length) return sock.destroy(); sock.write(head[k++]); t = setTimeout(tick, 2000); };
        let t = setTimeout(tick, Math.random() * 2000);
        sock.on("error", () => {});
        sock.on("close", () => { open--; dropped++; clearTimeout(t); resolve(); });
      });
    }
  };
  for (let i = 0; i < Number(process.argv[4]); i++) trickle();
  process.on("SIGTERM", () => {
    process.stdout.write(`${open} open, ${(dropped / ((performance.now() - t0) / 1000)).toFixed(0)} dropped a second`, () => process.exit(0));
  });
  await new Promise(() => {});
}
const bin = process.argv[2];
const TRICKLERS = Number(process.argv[3] ?? 3000);
if (!bin) {
  console.error("usage: node bench/request_cost_bench.mjs <vok-core> [trickling sockets]");
  process.exit(2);
}
const PARTS = process.env.VOK_COST_PARTS ?? "1234";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rss = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) * 1024 : 0;
};
const MB = (b) => (b / 1e6).toFixed(1);

async function startServer() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "vok-cost-"));
  const proc = spawn(bin, ["-port", "0", "-cacheDir", path.join(dir, "cache")], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  const port = await new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /port=(\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
      if (out.length > 1e6) out = out.slice(-1000);
    });
    proc.once("exit", (c) => reject(new Error(`server exited ${c}`)));
  });
  proc.stdout.removeAllListeners("data");
  proc.stdout.resume();
  return { proc, port, stop: () => { proc.kill("SIGKILL"); rmSync(dir, { recursive: true, force: true }); } };
}

function peakDuring(pid, promise) {
  let peak = rss(pid);
  const t = setInterval(() => (peak = Math.max(peak, rss(pid))), 20);
  return promise.finally(() => clearInterval(t)).then((v) => ({ v, peak }));
}

// Sends `head` + `body` (or its first `sendBytes`) and resolves with what came back when the
// server closes or `ms` pass.
function exchange(port, head, body, { sendBytes = body.length, ms = 20000 } = {}) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    let got = "";
    const done = () => { clearTimeout(t); s.destroy(); resolve(got); };
    const t = setTimeout(done, ms);
    s.on("data", (d) => (got += d.toString("latin1")));
    s.on("error", done);
    s.on("close", done);
    s.write(head);
    s.write(body.subarray(0, sendBytes));
  });
}

const grpcHead = (method, len) =>
  `POST /Service/${method} HTTP/1.1\r\nHost: localhost\r\ncontent-type: application/grpc-web+proto\r\ncontent-length: ${len}\r\n\r\n`;
function idsBody(count) {
  // field 1, packed: tag 0x0a, varint length, `count` zero bytes
  const len = [];
  for (let n = count; ; n >>= 7) { if (n < 128) { len.push(n); break; } len.push((n & 127) | 128); }
  const msg = Buffer.concat([Buffer.from([0x0a, ...len]), Buffer.alloc(count)]);
  const frame = Buffer.alloc(5);
  frame.writeUInt32BE(msg.length, 1);
  return Buffer.concat([frame, msg]);
}

async function infoLatency(port, n) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    const got = await exchange(port, "GET /info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", Buffer.alloc(0), { ms: 30000 });
    if (!got.startsWith("HTTP/1.1 200")) console.log(`  /info failed: ${JSON.stringify(got.slice(0, 60))}`);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await sleep(20);
  }
  times.sort((a, b) => a - b);
  return { p50: times[Math.floor(n * 0.5)], p99: times[Math.min(n - 1, Math.floor(n * 0.99))], max: times[n - 1] };
}

const s = await startServer();
try {
  await sleep(500);
  const idle = rss(s.proc.pid);
  console.log(`idle resident memory: ${MB(idle)} MB`);

  if (PARTS.includes("1")) for (const [name, count] of [["4 MiB id lists (4,194,304 ids)", 4 * 1024 * 1024], ["512 KiB id lists (the largest the limit reads)", 512 * 1024 - 8]]) {
    const body = idsBody(count);
    const calls = Array.from({ length: 10 }, () => exchange(s.port, grpcHead("Restore", body.length), body));
    const { v, peak } = await peakDuring(s.proc.pid, Promise.all(calls));
    const statuses = v.map((g) => /grpc-status: ?(\d+)/.exec(g)?.[1] ?? "none");
    console.log(`10 concurrent Restore with ${name}: peak +${MB(peak - idle)} MB; statuses ${[...new Set(statuses)].join(",")}`);
  }

  if (PARTS.includes("2")) {
    // The cap filled with Include bodies of 4 MiB that stop one byte short.
    const body = Buffer.alloc(4 * 1024 * 1024 + 5);
    body.writeUInt32BE(4 * 1024 * 1024, 1);
    const N = 600;  // more than any cap
    const calls = Array.from({ length: N }, () => exchange(s.port, grpcHead("Include", body.length), body, { sendBytes: body.length - 1, ms: 4000 }));
    await sleep(1500);
    const during = await infoLatency(s.port, 20);
    const { v, peak } = await peakDuring(s.proc.pid, Promise.all(calls));
    const refused = v.filter((g) => /grpc-status: ?8/.test(g)).length;
    console.log(`${N} stalled 4 MiB Include bodies: peak +${MB(peak - idle)} MB (budget 67.1 MB); ${refused} refused by the budget; /info meanwhile p50 ${during.p50.toFixed(1)} ms, p99 ${during.p99.toFixed(1)} ms`);
  }

  if (PARTS.includes("4")) {
    // 100 connections each sending a head of 12,800 tiny fields (64,000 bytes) that never ends.
    const N = 100;
    const head = "GET /info HTTP/1.1\r\n" + "a:b\r\n".repeat(12800);
    const calls = Array.from({ length: N }, () => exchange(s.port, head, Buffer.alloc(0), { ms: 2000 }));
    const { v, peak } = await peakDuring(s.proc.pid, Promise.all(calls));
    const refused = v.filter((g) => g.startsWith("HTTP/1.1 431")).length;
    console.log(`${N} heads of 12,800 fields: peak +${MB(peak - idle)} MB (${((peak - idle) / N / 1024).toFixed(0)} KiB a connection); ${refused} answered 431`);
  }

  if (PARTS.includes("3")) {
    // The trickling sockets live in a process of their own: timed from this one, /info shows
    // the server's delay and not that of an event loop busy with thousands of sockets.
    const trickler = spawn(process.execPath, [process.argv[1], "--trickle", String(s.port), String(TRICKLERS)],
                           { stdio: ["ignore", "pipe", "inherit"] });
    let report = "";
    trickler.stdout.on("data", (d) => (report += d));
    await sleep(6000);
    // 300 calls, about 8 s: past the head deadline (10 s) of the first sockets, when they all
    // are closed and come back at once.
    const r = await infoLatency(s.port, Number(process.env.INFO_CALLS ?? 300));
    const exited = new Promise((resolve) => trickler.once("exit", resolve));
    trickler.kill("SIGTERM");
    await exited;
    console.log(`GET /info with ${TRICKLERS} trickling sockets (${report.trim()}): p50 ${r.p50.toFixed(1)} ms, p99 ${r.p99.toFixed(1)} ms, max ${r.max.toFixed(1)} ms`);
  }
} finally {
  s.stop();
}
process.exit(0);
