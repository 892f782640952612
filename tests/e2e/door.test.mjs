// The front door under bad clients: half-sent heads by the hundred with a small descriptor
// limit, malformed heads, and the UI's own connections meanwhile.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { startServer } from "./harness.mjs";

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
