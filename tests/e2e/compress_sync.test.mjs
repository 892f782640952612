// CompressSync end to end: a real gRPC-web client, the real server and the real encoders.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";

import { TOOL_DIR, frame, grpcHeaders, msg, parseFrames, raw, startServer, tempDir } from "./harness.mjs";
import { create, toBinary } from "@bufbuild/protobuf";

function convert(...args) {
  execFileSync("convert", args);
}

describe("CompressSync", () => {
  let s;
  let dir;
  let cwd;
  before(async () => {
    assert.ok(existsSync(path.join(TOOL_DIR, "cjpeg-mod")), `encoders missing in "${TOOL_DIR}"`);
    dir = tempDir();
    cwd = tempDir("vok-cwd-");
    convert("-size", "320x240", "plasma:fractal", "-quality", "97", path.join(dir, "photo.jpg"));
    convert("-size", "200x150", "gradient:red-blue", path.join(dir, "pic.png"));
    convert("-size", "64x64", "xc:white", path.join(dir, "pic.bmp"));
    s = await startServer({ cwd });
  });
  after(async () => s.stop());

  test("compresses into an output directory and answers size, path and type", async () => {
    const out = tempDir("vok-out-");
    for (const [name, type] of [["photo.jpg", "jpg"], ["pic.png", "png"]]) {
      const input = path.join(dir, name);
      const before = statSync(input).size;
      const r = await s.client.compressSync({ path: input, options: { outputDir: out } });
      assert.equal(r.type, type);
      assert.equal(r.compressedPath, path.join(out, name));
      assert.equal(Number(r.compressedSize), statSync(r.compressedPath).size);
      assert.ok(Number(r.compressedSize) < before, `${name}: ${r.compressedSize} >= ${before}`);
      assert.equal(statSync(input).size, before, "input untouched");
    }
    assert.deepEqual(readdirSync(out).sort(), ["photo.jpg", "pic.png"]);
  });

  test("without options the result lands in the server's working directory", async () => {
    const r = await s.client.compressSync({ path: path.join(dir, "photo.jpg") });
    assert.equal(r.compressedPath, "photo.jpg");
    assert.equal(statSync(path.join(cwd, "photo.jpg")).size, Number(r.compressedSize));
  });

  test("a success carries no status field on the wire", async () => {
    const req = toBinary(msg("CompressSyncRequest"), create(msg("CompressSyncRequest"), {
      path: path.join(dir, "pic.png"), options: { outputDir: tempDir("vok-out-") },
    }));
    const r = await raw({ port: s.port, method: "POST", path: "/Service/CompressSync", headers: grpcHeaders(), body: frame(req) });
    const { messages, trailers } = parseFrames(r.body);
    assert.equal(trailers["grpc-status"], "0");
    assert.equal(messages.length, 1);
    assert.notEqual(messages[0][0], 0x10, "field 2 (status) must not be written");
  });

  test("unsupported format and missing file fail with UNKNOWN and the pipeline's text", async () => {
    const cases = [
      [path.join(dir, "pic.bmp"), "FORMAT_NOT_SUPPORTED"],
      [path.join(dir, "missing.jpg"), /no such file or directory/],
    ];
    for (const [p, want] of cases) {
      await assert.rejects(s.client.compressSync({ path: p }), (e) => {
        assert.ok(e instanceof ConnectError);
        assert.equal(e.code, Code.Unknown);
        if (typeof want === "string") assert.equal(e.rawMessage, want);
        else assert.match(e.rawMessage, want);
        return true;
      });
    }
  });
});
