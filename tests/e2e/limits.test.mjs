// The server's limits as documented: request bodies (1 MiB for routes, each gRPC-web method's
// own, each accepted at the limit and refused one byte over it) and the cap on live connections, a third of
// the descriptor limit, at a limit where the cap is far from what the descriptors alone allow.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync, statSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { describe, test } from "node:test";

import { grpcHeaders, parseFrames, raw, startServer, tempDir } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MiB = 1024 * 1024;

describe("request body limits", () => {
  test("1 MiB for a route and each method's own for gRPC-web: the limit passes, one byte more is refused", async () => {
    const s = await startServer();
    try {
      for (const [size, refused] of [[MiB, false], [MiB + 1, true]]) {
        const r = await raw({ port: s.port, method: "POST", path: "/info", body: Buffer.alloc(size, 0x61) });
        assert.equal(r.status === 413, refused, `route body of ${size} bytes: status ${r.status}`);
      }
      // A body at its method's limit gets as far as the message (over the message limit, a
      // different text); one byte more is refused as a body before any message is looked at.
      // The limit is one frame of the method's largest message and 1 KiB.
      const limits = [
        ["Restore", 512 * 1024 + 5 + 1024],
        ["Remove", 512 * 1024 + 5 + 1024],
        ["Compress", 576 * 1024 + 5 + 1024],
        ["CompressSync", 64 * 1024 + 5 + 1024],
        ["Include", 4 * MiB + 5 + 1024],
      ];
      for (const [method, limit] of limits) {
        for (const [size, refused] of [[limit, false], [limit + 1, true]]) {
          const body = Buffer.alloc(size);
          body.writeUInt32BE(size - 5, 1);
          const r = await raw({ port: s.port, method: "POST", path: `/Service/${method}`, headers: grpcHeaders(), body });
          assert.equal(r.status, 200);
          const status = r.headers["grpc-status"] ?? parseFrames(r.body).trailers?.["grpc-status"];
          const message = decodeURIComponent(r.headers["grpc-message"] ?? parseFrames(r.body).trailers?.["grpc-message"] ?? "");
          assert.equal(status, "8", `${method}: body of ${size} bytes: ${message}`);
          assert.equal(message.includes(`request body over ${limit} bytes`), refused, `${method}: ${message}`);
        }
      }
    } finally {
      await s.stop();
    }
  });
});

describe("connection cap", () => {
  test("a third of the descriptor limit: 96 descriptors hold at most 32 connections", async () => {
    const dir = tempDir();
    const big = path.join(dir, "big.png");
    // Noise does not compress: a reply far larger than the socket buffers, so a reader that
    // takes nothing keeps its connection (and thread) busy until the stall deadline.
    execFileSync("convert", ["-size", "2000x1600", "xc:", "+noise", "Random", "-depth", "8", big]);
    assert.ok(statSync(big).size > 8 * MiB);
    // 40 such connections need 80 descriptors (socket and file) and fit under 96 without a cap:
    // only the cap of 96 / 3 = 32 can stop the listener at 32.
    const s = await startServer({ nofile: 96 });
    const socks = [];
    try {
      let images;
      for await (const m of s.client.include({ paths: [big] })) if (m.done) images = m.images;
      const target = `/image/${images[0].id}/original`;
      const idle = s.threads();
      for (let i = 0; i < 40; i++) {
        const sock = new net.Socket();
        sock.pause();
        sock.on("error", () => {});
        sock.connect({ host: "127.0.0.1", port: s.port }, () =>
          sock.write(`GET ${target} HTTP/1.1\r\nHost: localhost\r\n\r\n`));
        socks.push(sock);
      }
      // Sampled well within the 5 s stall deadline that frees the first slots.
      let most = 0;
      const until = performance.now() + 2500;
      while (performance.now() < until) {
        most = Math.max(most, s.threads() - idle);
        await sleep(25);
      }
      // Up to 32 at once, and the cap reached (the count before may hold the Include call's own
      // keep-alive connection, which can end meanwhile: one or two fewer). Without the cap: 40.
      assert.ok(most <= 32 && most >= 30, `connection threads at most ${most} with 40 stalled readers`);
    } finally {
      for (const sock of socks) sock.destroy();
      await s.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
