// The front door under bad clients: half-sent heads by the hundred with a small descriptor
// limit, malformed heads, clients that stop reading a large image, and the UI's own connections
// meanwhile.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync, statSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { raw, startServer, tempDir } from "./harness.mjs";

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
    const t0 = Date.now();
    // The UI's next calls: a plain GET and a gRPC-web unary call.
    const res = await fetch(`${s.baseUrl}/info`);
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), { ack: true });
    const waited = Date.now() - t0;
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
      const busyBy = Date.now() + 10000;
      while (s.threads() < idle + 16 && Date.now() < busyBy) await sleep(100);
      assert.ok(s.threads() >= idle + 16, `only ${s.threads() - idle} connection threads busy`);
      const t0 = Date.now();
      // The UI's next requests: a plain GET, the same large image read to its end, a unary call.
      const info = await within(30000, raw({ port: s.port, path: "/info" }), "GET /info");
      assert.equal(info.status, 200);
      const whole = await within(30000, raw({ port: s.port, path: target }), "GET of the image");
      assert.equal(whole.body.length, size);
      assert.equal((await within(30000, s.client.restore({ ids: [] }), "Restore")).success, true);
      const waited = Date.now() - t0;
      // Each stalled reply is cut off once it has made no progress for the deadline (those over
      // the cap were accepted only when the first ones had been cut) and its thread ends.
      const stallLines = () => s.output().split("\n").filter((l) => l.includes("took no reply bytes"));
      const cutBy = Date.now() + 40000;
      while (stallLines().length < stalled.length && Date.now() < cutBy) await sleep(100);
      const rests = await Promise.all(stalled.map((sock) => readRest(sock)));
      for (const r of rests) {
        assert.ok(r.closed, "a stalled connection was never closed");
        assert.ok(r.got < size, `a stalled reader got ${r.got} of ${size} bytes`);
      }
      const deadline = Date.now() + 10000;
      while (s.threads() > idle + 1 && Date.now() < deadline) await sleep(100);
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
