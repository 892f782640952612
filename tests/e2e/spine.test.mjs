// The service host end to end: flags and start-up, the front door, the gRPC-web layer, ticks.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";

import {
  decodeTextBody, frame, grpcHeaders, msg, parseFrames, raw, runToExit, sanitizerReport, startServer, tempDir,
} from "./harness.mjs";

const ESC = "\x1b";

describe("process", () => {
  test("start-up lines, debug switch and listen address", async () => {
    for (const [env, want] of [[{}, "false"], [{ vok_debug: "0" }, "true"], [{ vok_debug: "" }, "false"]]) {
      const s = await startServer({ env, args: [] });
      try {
        const out = s.output();
        const lines = ["Debug: " + want, "CacheDir: " + s.cacheDir, "BinDir: ", "Server Starting...", `port=${s.port}`];
        // Each on its own INFO line, in this order: the n-th start-up line holds the n-th text.
        const prefix = `${ESC}[34m  INFO${ESC}[0m[`;
        const info = out.split("\n").filter((l) => l.startsWith(prefix))
          .map((l) => l.slice(prefix.length).replace(/^\d{4}\] /, ""));
        const at = lines.map((l) => info.findIndex((text) => text.startsWith(l)));
        assert.ok(at.every((i) => i >= 0), `missing start-up lines in ${out}`);
        assert.deepEqual(at, [...at].sort((a, b) => a - b), `start-up lines out of order in ${out}`);
        assert.equal(new Set(at).size, lines.length);
        // The debug switch also turns on the router's diagnostic lines, one per route.
        if (want === "true") assert.match(out, /\[debug\] GET \/info --> /);
        else assert.ok(!out.includes("[debug]"), out);
        // Bound to 127.0.0.1 alone: the socket's address is loopback's, and another address of
        // the loopback net (which a listener on all addresses would answer) is refused.
        const hex = "0100007F:" + s.port.toString(16).toUpperCase().padStart(4, "0");
        assert.ok(readFileSync("/proc/net/tcp", "utf8").split("\n").some((l) => l.trim().split(/\s+/)[1] === hex));
        await assert.rejects(
          new Promise((resolve, reject) => {
            const c = net.connect(s.port, "127.0.0.2", () => {
              c.destroy();
              resolve();
            });
            c.once("error", reject);
          }),
          { code: "ECONNREFUSED" },
        );
      } finally {
        await s.stop();
      }
    }
  });

  test("SIGINT ends the server with status 0, as SIGTERM does", async () => {
    const cacheDir = tempDir("vok-cache-");
    const s = await startServer({ cacheDir });
    try {
      const closed = new Promise((r) => s.proc.once("close", (code, signal) => r({ code, signal })));
      s.proc.kill("SIGINT");
      assert.deepEqual(await closed, { code: 0, signal: null }, s.errors());
      assert.equal(sanitizerReport(s.errors()), null);
    } finally {
      if (s.proc.exitCode === null && s.proc.signalCode === null) s.proc.kill("SIGKILL");
      rmSync(cacheDir, { recursive: true, force: true });
    }
  });

  test("flags: help, bad flag, bad value, and arguments after a non-flag", async () => {
    const help = await runToExit(["-h"]);
    assert.equal(help.code, 0);
    assert.match(help.stderr, /-binDir string[\s\S]*-cacheDir string[\s\S]*-port int[\s\S]*\(default 8080\)/);
    const bad = await runToExit(["-bogus"]);
    assert.equal(bad.code, 2);
    assert.match(bad.stderr, /flag provided but not defined: -bogus/);
    assert.match(bad.stderr, /Usage of/);
    assert.equal((await runToExit(["--port", "eighty"])).code, 2);
    const s = await startServer({ args: ["extra", "-binDir", "/x"] });
    try {
      assert.match(s.output(), /BinDir: \S*/);
      assert.ok(!s.output().includes("BinDir: /x"));
    } finally {
      await s.stop();
    }
  });

  test("a second server on the same port ends with FATAL and status 1", async () => {
    const s = await startServer();
    // A cache directory of its own: without one the second server would make its catalogue in
    // the working directory before it finds the port taken.
    const cacheDir = tempDir("vok-cache-");
    try {
      const second = await runToExit(["-port", String(s.port), "-cacheDir", cacheDir]);
      assert.equal(second.code, 1);
      assert.match(second.stdout, new RegExp(`${ESC}\\[31m FATAL${ESC}\\[0m\\[\\d{4}\\] listen tcp 127\\.0\\.0\\.1:${s.port}: bind: address already in use`));
    } finally {
      await s.stop();
      rmSync(cacheDir, { recursive: true, force: true });
    }
  });
});

describe("front door", () => {
  let s;
  before(async () => (s = await startServer()));
  after(async () => s.stop());

  test("GET /info, redirects, 404s and the host check", async () => {
    const info = await raw({ port: s.port, path: "/info" });
    assert.equal(info.status, 200);
    assert.equal(info.headers["content-type"], "application/json; charset=utf-8");
    assert.equal(info.body.toString(), '{"ack":true}');
    const redirect = await raw({ port: s.port, path: "/info/" });
    assert.equal(redirect.status, 301);
    assert.equal(redirect.headers.location, "/info");
    for (const [method, path, headers] of [
      ["HEAD", "/info", {}],
      ["OPTIONS", "/Service/Compress", { "access-control-request-method": "POST", origin: "http://x" }],
      ["POST", "/Service/Compress", { "content-type": "application/grpc" }],
      ["GET", "/nowhere", {}],
    ]) {
      const r = await raw({ port: s.port, method, path, headers });
      assert.equal(r.status, 404, `${method} ${path}`);
      assert.equal(r.headers["access-control-allow-origin"], undefined);
      if (method !== "HEAD") assert.equal(r.body.toString(), "404 page not found");
    }
    const foreign = await raw({ port: s.port, path: "/info", headers: { host: "rebind.example:8080" } });
    assert.equal(foreign.status, 403);
    assert.ok(s.output().includes('"/info"'), "request log line");
  });

  test("gRPC-web headers and trailers, binary mode", async () => {
    const body = toBinary(msg("EmptyRequest"), create(msg("EmptyRequest")));
    const r = await raw({ port: s.port, method: "POST", path: "/Service/Nope", headers: grpcHeaders(), body: frame(body) });
    assert.equal(r.status, 200);
    assert.equal(r.headers["content-type"], "application/grpc-web+proto");
    assert.equal(r.headers["access-control-allow-origin"], "*");
    assert.equal(r.headers["access-control-allow-headers"], "*");
    assert.equal(r.headers.vary, "Origin");
    const exposed = r.headers["access-control-expose-headers"].split(", ");
    for (const h of ["Content-Type", "Access-Control-Allow-Origin", "Access-Control-Allow-Headers", "Vary"]) {
      assert.ok(exposed.includes(h), `${h} exposed`);
    }
    const { trailers } = parseFrames(r.body);
    assert.equal(trailers["grpc-status"], "12");
    assert.equal(trailers["grpc-message"], "unknown method Nope for service Service");
    const svc = await raw({ port: s.port, method: "POST", path: "/Other/Tick", headers: grpcHeaders(), body: frame(body) });
    assert.equal(parseFrames(svc.body).trailers["grpc-message"], "unknown service Other");
  });

  test("text mode: base64 both ways, request split into several chunks", async () => {
    // A stream call in text mode; the body is two base64 chunks, the second an empty frame set.
    const req = Buffer.concat([Buffer.from(frame(Buffer.alloc(0)).toString("base64"))]);
    const r = await rawStream(s.port, "/Service/SubscribeTick", "application/grpc-web-text", req, 1);
    assert.equal(r.headers["content-type"], "application/grpc-web-text+proto");
    const { messages } = parseFrames(decodeTextBody(r.body));
    assert.equal(messages.length, 1);
    const tick = fromBinary(msg("Tick"), messages[0]);
    assert.ok(Math.abs(Number(tick.timestamp) - Date.now() / 1000) < 5);
    // Unary in text mode with a request cut into two padded chunks.
    const f = frame(Buffer.from([0x0a, 0x03, 0x61, 0x62, 0x63]));
    const chunks = f.subarray(0, 4).toString("base64") + f.subarray(4).toString("base64");
    const u = await raw({ port: s.port, method: "POST", path: "/Service/Restore", headers: grpcHeaders("application/grpc-web-text"), body: chunks });
    const { messages: replies, trailers } = parseFrames(decodeTextBody(u.body));
    assert.equal(trailers["grpc-status"], "0");
    assert.equal(fromBinary(msg("SuccessResponse"), replies[0]).success, true);
  });

  test("a request message over 4 MiB (Include's limit) fails with status 8", async () => {
    const big = frame(Buffer.alloc(4 * 1024 * 1024 + 1, 1));
    for (const chunked of [false, true]) {
      const r = await raw({ port: s.port, method: "POST", path: "/Service/Include", headers: grpcHeaders(), body: big, chunked });
      assert.equal(r.status, 200);
      assert.equal(parseFrames(r.body).trailers["grpc-status"], "8");
      assert.match(parseFrames(r.body).trailers["grpc-message"], /larger than max \(4194305 vs\. 4194304\)/);
    }
    // Exactly 4 MiB passes the limit (and then fails to decode as a request: status 13).
    const edge = frame(Buffer.alloc(4 * 1024 * 1024, 0xff));
    const e = await raw({ port: s.port, method: "POST", path: "/Service/Include", headers: grpcHeaders(), body: edge });
    assert.equal(parseFrames(e.body).trailers["grpc-status"], "13");
  });
});

describe("gRPC-web client", () => {
  let s;
  before(async () => (s = await startServer()));
  after(async () => s.stop());

  test("SubscribeTick: a tick a second with consecutive timestamps", async () => {
    const start = performance.now();
    const ticks = [];
    const abort = new AbortController();
    for await (const t of s.client.subscribeTick({}, { signal: abort.signal })) {
      ticks.push({ at: performance.now(), ts: Number(t.timestamp) });
      if (ticks.length === 3) break;
    }
    abort.abort();
    assert.ok(ticks[0].at - start >= 900 && ticks[0].at - start < 2500, `first tick after ${ticks[0].at - start} ms`);
    for (let i = 1; i < ticks.length; i++) {
      assert.ok([1, 2].includes(ticks[i].ts - ticks[i - 1].ts));
    }
  });

  test("task methods answer success also for ids never registered", async () => {
    for (const call of [() => s.client.compress({ ids: [1n] }), () => s.client.remove({ ids: [] }),
                        () => s.client.restore({ ids: [7n, 8n] })]) {
      assert.equal((await call()).success, true);
    }
  });

  test("closed streams end and release their threads; of 64 at once, the cap of 4 tick", async () => {
    await new Promise((r) => setTimeout(r, 200));
    const base = s.threads();
    const aborts = [];
    const firsts = [];
    for (let i = 0; i < 64; i++) {
      const a = new AbortController();
      aborts.push(a);
      const it = s.client.subscribeTick({}, { signal: a.signal })[Symbol.asyncIterator]();
      firsts.push(it.next().catch((e) => e));
    }
    const got = await Promise.all(firsts);
    // Four places per stream method: those tick, every other one is refused at once.
    assert.equal(got.filter((g) => !(g instanceof Error) && !g.done && g.value.timestamp > 0n).length, 4);
    const refused = got.filter((g) => g instanceof Error);
    assert.equal(refused.length, 60);
    assert.ok(refused.every((e) => e.code === 8 && /too many open SubscribeTick streams/.test(e.message)),
              String(refused[0]));
    // One thread per open stream (a stream may reuse an idle keep-alive connection).
    assert.ok(s.threads() >= 1 + 4, `threads ${s.threads()}`);
    aborts.forEach((a) => a.abort());
    const deadline = performance.now() + 3000;
    while (s.threads() > base && performance.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.ok(s.threads() <= base, `threads ${s.threads()} > ${base}`);
  });
});

// Reads a streaming response until `count` frames arrived, then drops the connection.
function rawStream(port, path, type, body, count) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method: "POST", path, headers: grpcHeaders(type), agent: false }, (res) => {
      let buf = Buffer.alloc(0);
      res.on("data", (c) => {
        buf = Buffer.concat([buf, c]);
        const text = type.includes("text");
        const frames = parseFrames(text ? decodeTextBody(buf) : buf).messages.length;
        if (frames >= count) {
          req.destroy();
          resolve({ headers: res.headers, body: buf });
        }
      });
    });
    req.on("error", (e) => (e.code === "ECONNRESET" ? null : reject(e)));
    req.end(body);
  });
}
