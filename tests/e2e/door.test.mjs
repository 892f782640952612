// The front door under bad clients: half-sent heads by the hundred with a small descriptor
// limit, malformed heads, clients that stop reading a large image, and the UI's own connections
// meanwhile.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, renameSync, rmSync, statSync, unlinkSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { frame, raw, startServer, tempDir } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Rejects when `promise` has not settled within `ms` (a server that never answers fails the
// test instead of hanging it).
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Sends a GET and never reads the reply: the socket is paused before it connects.
function stalledGet(port, target) {
  const sock = new net.Socket();
  sock.pause();
  sock.on("error", () => {});
  sock.connect({ host: "127.0.0.1", port }, () =>
    sock.write(`GET ${target} HTTP/1.1\r\nHost: localhost\r\n\r\n`));
  return sock;
}

// Starts reading a stalled socket: resolves with the bytes it got once the server has closed.
function readRest(sock, timeoutMs = 15000) {
  return new Promise((resolve) => {
    let got = 0;
    const done = (closed) => {
      clearTimeout(timer);
      sock.destroy();
      resolve({ got, closed });
    };
    const timer = setTimeout(() => done(false), timeoutMs);
    sock.on("data", (d) => (got += d.length));
    sock.once("end", () => done(true));
    sock.once("close", () => done(true));
    sock.resume();
  });
}

// Opens a raw connection and writes `bytes`; resolves once connected.
function rawConn(port, bytes) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: "127.0.0.1", port }, () => {
      sock.write(bytes);
      resolve(sock);
    });
    sock.on("error", () => {});
    sock.once("error", reject);
  });
}

// Everything the server sends until it closes.
function readAll(sock, timeoutMs = 20000) {
  return new Promise((resolve) => {
    let got = "";
    const timer = setTimeout(() => resolve(got), timeoutMs);
    sock.on("data", (d) => (got += d.toString("latin1")));
    sock.on("close", () => {
      clearTimeout(timer);
      resolve(got);
    });
  });
}

describe("front door under bad clients", () => {
  let s;
  before(async () => {
    s = await startServer({ nofile: 256 });
  });
  after(async () => {
    await s?.stop();
  });

  test("300 half-sent requests with 256 descriptors do not lock the UI out", async () => {
    // A tick stream opened before the flood keeps ticking through it.
    const abort = new AbortController();
    const ticks = [];
    const streaming = (async () => {
      try {
        for await (const t of s.client.subscribeTick({}, { signal: abort.signal })) ticks.push(t);
      } catch {
        // aborted at the end
      }
    })();
    await new Promise((r) => setTimeout(r, 1500));
    const bad = [];
    for (let i = 0; i < 300; i++) bad.push(await rawConn(s.port, "GET /info HTTP/1.1\r\nHost: local"));
    const replies = bad.map((b) => readAll(b));
    const t0 = performance.now();
    // The UI's next calls: a plain GET and a gRPC-web unary call.
    const res = await fetch(`${s.baseUrl}/info`);
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), { ack: true });
    const waited = performance.now() - t0;
    const before = ticks.length;
    await new Promise((r) => setTimeout(r, 2500));
    assert.ok(ticks.length > before, `ticks stopped at ${before}`);
    abort.abort();
    await streaming;
    // Each half-sent request ends with 408 and a close.
    const got = await Promise.all(replies);
    const timedOut = got.filter((g) => g.startsWith("HTTP/1.1 408 ")).length;
    assert.equal(timedOut, 300, `only ${timedOut} got 408`);
    console.log(`door: /info answered ${waited} ms after 300 half-sent requests (fd limit 256)`);
    assert.ok(waited < 10000, `UI waited ${waited} ms`);
    assert.equal(s.proc.exitCode, null);
  });

  test("malformed requests get 400 or 431 with Connection: close", async () => {
    const cases = [
      ["garbage", "\x16\x03\x01 not http at all\r\n\r\n", "400"],
      ["head over 64 KiB", `GET /info HTTP/1.1\r\nHost: localhost\r\nX-Big: ${"a".repeat(70000)}\r\n\r\n`, "431"],
      ["length and chunked", "POST /info HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"],
      ["two hosts", "GET /info HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", "400"],
      ["continue refused", "POST /info HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 900000000\r\n\r\n", "413"],
    ];
    for (const [name, bytes, status] of cases) {
      const sock = await rawConn(s.port, Buffer.from(bytes, "latin1"));
      const got = await readAll(sock);
      assert.ok(got.startsWith(`HTTP/1.1 ${status} `), `${name}: ${got.slice(0, 200)}`);
      assert.match(got, /\r\nConnection: close\r\n/i, name);
    }
  });
});

describe("clients that stop reading a large image", () => {
  test("hold no connection thread: the UI is served while more of them than the cap wait", async () => {
    const dir = tempDir();
    const big = path.join(dir, "big.png");
    // Noise does not compress: about 9.6 MB, more than the socket buffers of both sides hold.
    execFileSync("convert", ["-size", "2000x1600", "xc:", "+noise", "Random", "-depth", "8", big]);
    const size = statSync(big).size;
    // 64 descriptors: a cap of 21 connections.
    const s = await startServer({ nofile: 64 });
    try {
      let images;
      for await (const m of s.client.include({ paths: [big] })) if (m.done) images = m.images;
      const target = `/image/${images[0].id}/original`;
      const idle = s.threads();
      const stalled = [];
      for (let i = 0; i < 26; i++) stalled.push(stalledGet(s.port, target));
      // Every slot taken by a reader that takes nothing.
      const busyBy = performance.now() + 10000;
      while (s.threads() < idle + 16 && performance.now() < busyBy) await sleep(100);
      assert.ok(s.threads() >= idle + 16, `only ${s.threads() - idle} connection threads busy`);
      const t0 = performance.now();
      // The UI's next requests: a plain GET, the same large image read to its end, a unary call.
      const info = await within(30000, raw({ port: s.port, path: "/info" }), "GET /info");
      assert.equal(info.status, 200);
      const whole = await within(30000, raw({ port: s.port, path: target }), "GET of the image");
      assert.equal(whole.body.length, size);
      assert.equal((await within(30000, s.client.restore({ ids: [] }), "Restore")).success, true);
      const waited = performance.now() - t0;
      // Each stalled reply is cut off once it has made no progress for the deadline (those over
      // the cap were accepted only when the first ones had been cut) and its thread ends.
      const stallLines = () => s.output().split("\n").filter((l) => l.includes("took no reply bytes"));
      const cutBy = performance.now() + 40000;
      while (stallLines().length < stalled.length && performance.now() < cutBy) await sleep(100);
      const rests = await Promise.all(stalled.map((sock) => readRest(sock)));
      for (const r of rests) {
        assert.ok(r.closed, "a stalled connection was never closed");
        assert.ok(r.got < size, `a stalled reader got ${r.got} of ${size} bytes`);
      }
      const deadline = performance.now() + 10000;
      while (s.threads() > idle + 1 && performance.now() < deadline) await sleep(100);
      assert.ok(s.threads() <= idle + 1, `threads ${s.threads()} against ${idle} before`);
      const lines = stallLines();
      assert.equal(lines.length, stalled.length);
      // The line names the client, not what it asked for.
      assert.ok(lines.every((l) => !l.includes(dir) && !l.includes("/image/")), lines[0]);
      console.log(`door: UI answered ${waited} ms after 26 stalled image readers (cap 21); ` +
                  `each stalled reader got ${Math.min(...rests.map((r) => r.got))}-` +
                  `${Math.max(...rests.map((r) => r.got))} of ${size} bytes`);
    } finally {
      await s.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

// ---- framing, memory and fairness under one hostile client ----------------------------------

// Resident memory of a process in bytes.
function rss(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) * 1024;
}

// Everything the server sends until it closes, and whether it closed within `timeoutMs`.
function readToClose(sock, timeoutMs = 20000) {
  return new Promise((resolve) => {
    let got = "";
    const timer = setTimeout(() => resolve({ got, closed: false }), timeoutMs);
    sock.on("data", (d) => (got += d.toString("latin1")));
    sock.on("close", () => {
      clearTimeout(timer);
      resolve({ got, closed: true });
    });
  });
}

// Sends `head`, then `piece` again and again until the server replies or closes the connection
// or `limit` bytes have gone out, sampling the server's resident memory meanwhile. With
// `readLast` it reads nothing until it has sent all `limit` bytes, as a client does that writes
// its whole request before it reads.
async function flood(s, head, piece, limit, { readLast = false } = {}) {
  const sock = await rawConn(s.port, Buffer.from(head, "latin1"));
  const reply = readToClose(sock, 60000);
  if (readLast) sock.pause();
  let replied = false;
  if (!readLast) sock.once("data", () => (replied = true));
  let closed = false;
  const closing = new Promise((r) => sock.once("close", () => r((closed = true))));
  let peak = rss(s.proc.pid);
  const sampler = setInterval(() => (peak = Math.max(peak, rss(s.proc.pid))), 20);
  const block = Buffer.alloc(64 * 1024, piece, "latin1");
  let sent = 0;
  try {
    while (!closed && !replied && !sock.destroyed && sent < limit) {
      sent += block.length;
      // A write the kernel took at once returns true: give the reply a turn to be read.
      if (!sock.write(block)) await Promise.race([new Promise((r) => sock.once("drain", r)), closing]);
      else await new Promise((r) => setImmediate(r));
    }
    sock.resume();
    const { got } = await reply;
    peak = Math.max(peak, rss(s.proc.pid));
    return { got, sent, peak };
  } finally {
    clearInterval(sampler);
    sock.destroy();
  }
}

// An EmptyRequest carrying one unknown length-delimited field (number 15) of `n` bytes.
function emptyRequestWithJunk(n) {
  const len = [];
  for (let v = n; ; v = Math.floor(v / 128)) {
    if (v < 128) {
      len.push(v);
      break;
    }
    len.push((v % 128) | 0x80);
  }
  return Buffer.concat([Buffer.from([0x7a, ...len]), Buffer.alloc(n, 0x61)]);
}

const statusLines = (got) => got.split("\r\n").filter((l) => /^HTTP\/1\.[01] \d{3} /.test(l));

describe("framing, held memory and fair slots", () => {
  let s;
  before(async () => {
    s = await startServer();
  });
  after(async () => {
    await s?.stop();
  });

  test("bad framing gets its status, one reply and a closed connection", async () => {
    const post = (te, body = "0\r\n\r\n", version = "1.1") =>
      `POST /info HTTP/${version}\r\nHost: localhost\r\n${te}\r\n${body}`;
    const smuggled = "GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const cases = [
      // A coding that does not end in chunked leaves the body's end unknown: read as the next
      // request it would be a smuggled one.
      ["last coding gzip", post("Transfer-Encoding: gzip\r\n", smuggled), "400"],
      ["chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", smuggled), "400"],
      ["chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), "400"],
      ["gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n"), "501"],
      ["HTTP/1.0 with chunked", post("Transfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled, "1.0"), "400"],
      ["missing Host", "GET /info HTTP/1.1\r\n\r\n", "400"],
      ["HTTP/1.0 without Host", "GET /info HTTP/1.0\r\n\r\n", "400"],
      ["absolute form naming a foreign host", "GET http://rebind.example:80/info HTTP/1.1\r\nHost: localhost\r\n\r\n", "403"],
      ["absolute form of another scheme", "GET ftp://localhost/info HTTP/1.1\r\nHost: localhost\r\n\r\n", "400"],
      ["bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\n\r\n"), "400"],
      ["chunk line over the buffer", post("Transfer-Encoding: chunked\r\n", `1;a=${"b".repeat(100000)}\r\nx\r\n0\r\n\r\n`), "400"],
      ["trailers over the buffer", post("Transfer-Encoding: chunked\r\n", `0\r\n${"X-T: v\r\n".repeat(20000)}\r\n`), "431"],
      ["endless EmptyRequest body", "POST /Service/SubscribeTick HTTP/1.1\r\nHost: localhost\r\ncontent-type: application/grpc-web+proto\r\nTransfer-Encoding: chunked\r\n\r\n" +
        `4000\r\n${"\0".repeat(0x4000)}\r\n0\r\n\r\n`, "200"],
    ];
    for (const [name, bytes, status] of cases) {
      const sock = await rawConn(s.port, Buffer.from(bytes, "latin1"));
      const { got, closed } = await readToClose(sock);
      const lines = statusLines(got);
      assert.equal(lines.length, 1, `${name}: ${got.slice(0, 300)}`);
      assert.ok(lines[0].includes(` ${status} `), `${name}: ${lines[0]}`);
      assert.ok(closed, `${name}: connection left open`);
      if (status === "200") assert.match(got, /grpc-status: ?8/, name);
      else assert.match(got, /\r\nConnection: close\r\n/i, name);
    }
  });

  test("absolute-form targets are routed; HTTP/1.0 gets no 100 Continue", async () => {
    const ok = [
      [`GET http://127.0.0.1:${s.port}/info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`, "HTTP/1.1 200 "],
      // The target's authority stands for Host, which is then not looked at.
      [`GET HTTP://localhost/info?x=1 HTTP/1.1\r\nHost: rebind.example\r\nConnection: close\r\n\r\n`, "HTTP/1.1 200 "],
      [`POST /info HTTP/1.0\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello`, "HTTP/1.0 404 "],
    ];
    for (const [bytes, want] of ok) {
      const sock = await rawConn(s.port, Buffer.from(bytes, "latin1"));
      const { got } = await readToClose(sock);
      assert.ok(got.startsWith(want), `${bytes.split("\r\n")[0]}: ${got.slice(0, 200)}`);
      assert.ok(!got.includes("100 Continue"), got.slice(0, 200));
      if (want.includes("200")) assert.ok(got.endsWith('{"ack":true}'), got);
    }
    const body = frame(Buffer.alloc(0));
    const sock = await rawConn(s.port, Buffer.concat([Buffer.from(
      `POST http://localhost:${s.port}/Service/Restore HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n` +
      `content-type: application/grpc-web+proto\r\ncontent-length: ${body.length}\r\n\r\n`), body]));
    const { got } = await readToClose(sock);
    assert.ok(got.startsWith("HTTP/1.1 200 "), got);
    assert.match(got, /grpc-status: ?0/);
  });

  test("endless chunk extensions and trailers: 400 or 431, closed, memory bounded", async () => {
    const LIMIT = 256 * 1024 * 1024;
    const BOUND = 32 * 1024 * 1024;
    const head = (path, type) =>
      `POST ${path} HTTP/1.1\r\nHost: localhost\r\n${type ? `content-type: ${type}\r\n` : ""}Transfer-Encoding: chunked\r\n\r\n`;
    const cases = [
      ["chunk extension, route", head("/info") + "1;a=", "b", "400"],
      ["chunk extension, gRPC-web", head("/Service/Include", "application/grpc-web+proto") + "5;a=", "b", "400"],
      ["trailer section, route", head("/info") + "0\r\n", `X-T: ${"v".repeat(57)}\r\n`, "431"],
      ["trailer section, gRPC-web", head("/Service/Restore", "application/grpc-web-text") + "0\r\n", `X-T: ${"v".repeat(57)}\r\n`, "431"],
    ];
    for (const [name, h, piece, status] of cases) {
      const base = rss(s.proc.pid);
      const { got, sent, peak } = await flood(s, h, piece, LIMIT);
      assert.ok(got.startsWith(`HTTP/1.1 ${status} `), `${name}: ${got.slice(0, 200)}`);
      assert.ok(sent < LIMIT, `${name}: all ${sent} bytes were taken`);
      assert.ok(peak - base < BOUND, `${name}: resident memory grew ${((peak - base) / 1048576).toFixed(1)} MiB`);
      console.log(`door: ${name}: ${status} after ${(sent / 1048576).toFixed(1)} MiB sent; ` +
                  `resident memory +${((peak - base) / 1048576).toFixed(1)} MiB`);
    }
  });

  // A client that writes its whole request before it reads finds the refusal when it reads:
  // the server reads on for a while before it closes, however fast the bytes come, and does not
  // reset the connection under it (the client's next write would fail and Node's socket, failing,
  // drops what it had not yet read).
  test("a client that reads only after sending its whole request still gets the refusal", async () => {
    const head = "POST /info HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;a=";
    const { got, sent } = await flood(s, head, "b", 96 * 1024 * 1024, { readLast: true });
    assert.ok(got.startsWith("HTTP/1.1 400 "), `after ${sent} bytes: ${JSON.stringify(got.slice(0, 40))}`);
  });

  test("20 streaming calls with 8 MiB requests do not hold 20 x 8 MiB", async () => {
    const N = 20;
    const junk = frame(emptyRequestWithJunk(8 * 1024 * 1024 - 16));
    const base = rss(s.proc.pid);
    let peak = base;
    const sampler = setInterval(() => (peak = Math.max(peak, rss(s.proc.pid))), 20);
    const calls = [];
    for (let i = 0; i < N; i++) {
      const method = ["SubscribeTick", "CompressProgress"][i % 2];
      const chunked = i % 4 >= 2;
      const head = `POST /Service/${method} HTTP/1.1\r\nHost: localhost\r\ncontent-type: application/grpc-web+proto\r\n` +
        (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : `content-length: ${junk.length}\r\n\r\n`);
      const body = chunked ? Buffer.concat([Buffer.from(`${junk.length.toString(16)}\r\n`), junk, Buffer.from("\r\n0\r\n\r\n")]) : junk;
      // The first 64 KiB, then the rest once the server has answered: a reset after the server
      // has stopped reading would otherwise take its reply away before this client read it.
      const sock = await rawConn(s.port, Buffer.concat([Buffer.from(head), body.subarray(0, 65536)]));
      calls.push(readToClose(sock));
      sock.once("data", () => sock.write(body.subarray(65536)));
    }
    const replies = await Promise.all(calls).finally(() => clearInterval(sampler));
    for (const { got, closed } of replies) {
      assert.match(got, /grpc-status: ?8/, got.slice(0, 300));
      assert.ok(closed);
    }
    const grew = peak - base;
    console.log(`door: ${N} streaming calls with 8 MiB requests: resident memory +${(grew / 1048576).toFixed(1)} MiB`);
    assert.ok(grew < (N * 8 * 1024 * 1024) / 8, `resident memory grew ${(grew / 1048576).toFixed(1)} MiB`);
  });
});

describe("one client holding every stream place and a slow body", () => {
  test("the UI's GET /info, a unary call and an image GET are served meanwhile", async () => {
    const dir = tempDir();
    const pic = path.join(dir, "pic.jpg");
    execFileSync("convert", ["-size", "320x240", "plasma:fractal", pic]);
    const s = await startServer();
    const streams = [];
    try {
      let images;
      for await (const m of s.client.include({ paths: [pic] })) if (m.done) images = m.images;
      const target = `/image/${images[0].id}/original`;
      // The hostile client: every place of the tick and progress streams.
      const open = (call) => {
        const abort = new AbortController();
        const st = { abort, first: null, error: null };
        st.first = (async () => {
          try {
            for await (const _ of call({}, { signal: abort.signal })) return true;
          } catch (e) {
            if (!abort.signal.aborted) st.error = e;
          }
          return false;
        })();
        streams.push(st);
        return st;
      };
      const ticks = [];
      for (let i = 0; i < 4; i++) ticks.push(open((r, o) => s.client.subscribeTick(r, o)));
      for (let i = 0; i < 4; i++) open((r, o) => s.client.compressProgress(r, o));
      // Each tick stream holds its place once it has ticked.
      assert.deepEqual(await Promise.all(ticks.map((t) => t.first)), [true, true, true, true]);
      const extra = open((r, o) => s.client.subscribeTick(r, o));
      assert.equal(await extra.first, false);
      assert.equal(extra.error?.code, 8, String(extra.error));
      assert.match(extra.error.message, /too many open SubscribeTick streams/);
      // A body that trickles in, a byte every 2 s, never long enough apart for a read deadline.
      const slow = await rawConn(s.port, "POST /Service/Restore HTTP/1.1\r\nHost: localhost\r\n" +
        "content-type: application/grpc-web+proto\r\ncontent-length: 1000\r\n\r\n");
      const slowReply = readToClose(slow, 60000);
      const trickle = setInterval(() => slow.destroyed || slow.write("\0"), 2000);
      // The UI meanwhile.
      const took = [];
      const runUntil = performance.now() + 5000;
      while (performance.now() < runUntil) {
        let t0 = performance.now();
        const info = await within(10000, raw({ port: s.port, path: "/info" }), "GET /info");
        took.push(performance.now() - t0);
        assert.equal(info.status, 200);
        t0 = performance.now();
        assert.equal((await within(10000, s.client.restore({ ids: [] }), "Restore")).success, true);
        took.push(performance.now() - t0);
        t0 = performance.now();
        const img = await within(10000, raw({ port: s.port, path: target }), "image GET");
        took.push(performance.now() - t0);
        assert.equal(img.status, 200);
      }
      took.sort((a, b) => a - b);
      const p = (q) => took[Math.min(took.length - 1, Math.floor(q * took.length))].toFixed(1);
      console.log(`door: ${took.length} UI requests beside 8 held streams and a slow body: ` +
                  `p50 ${p(0.5)} ms, p99 ${p(0.99)} ms, max ${took.at(-1).toFixed(1)} ms`);
      // The slow body loses its slot at the body deadline.
      const { got, closed } = await slowReply;
      clearInterval(trickle);
      assert.ok(got.startsWith("HTTP/1.1 408 "), got.slice(0, 200));
      assert.ok(closed);
    } finally {
      for (const st of streams) st.abort.abort();
      await s.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("log lines from outside text", () => {
  test("a forged file name shows escaped on one request log line", async () => {
    const dir = tempDir();
    const forged = "x\n[HTTP] 2026/01/01 - 00:00:00 | 200 | forged \x1b[31mRED\x1b[0m.jpg";
    // The slashes make folders: the path as a whole is the forged text.
    mkdirSync(path.dirname(path.join(dir, forged)), { recursive: true });
    execFileSync("convert", ["-size", "32x24", "plasma:fractal", path.join(dir, "plain.jpg")]);
    renameSync(path.join(dir, "plain.jpg"), path.join(dir, forged));
    const s = await startServer();
    try {
      let images;
      for await (const m of s.client.include({ paths: [dir] })) if (m.done) images = m.images;
      assert.equal(images.length, 1);
      unlinkSync(path.join(dir, forged));
      const target = `/image/${images[0].id}/original`;
      const r = await raw({ port: s.port, path: target });
      assert.equal(r.status, 404);
      const logged = () => s.output().split("\n").filter((l) => l.includes(`"${target}"`));
      const by = performance.now() + 10000;
      while (logged().length === 0 && performance.now() < by) await sleep(50);
      const [line] = logged();
      assert.ok(line, s.output());
      assert.ok(line.includes("x\\n[HTTP] 2026/01/01 - 00:00:00 | 200 | forged \\x1b[31mRED\\x1b[0m.jpg"), line);
      assert.ok(!s.output().split("\n").some((l) => l.startsWith("[HTTP] 2026/01/01")), s.output());
      assert.ok(!s.output().includes("\x1b[31mRED"), "raw escape in the log");
    } finally {
      await s.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
