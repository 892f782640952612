#!/usr/bin/env node
// Compresses every picture of a folder with a running vok-core, and undoes it.
//
//   node examples/compress-folder.mjs <folder> [--server URL] [--out DIR] [--webp] [--target BYTES]
//                                      [--score N] [--floor N]
//   node examples/compress-folder.mjs <folder> --restore
//
// --server defaults to http://127.0.0.1:8080 (scripts/run); --out puts the results into DIR
// instead of replacing the files (a backup of each original is kept either way); --webp makes
// lossy WebP files; --target aims each result at that many bytes; --score N searches each
// picture's quality for the smallest result that scores at least N (SSIMULACRA 2.1: 80 is "not
// noticeable side by side", 90 "visually lossless"); --floor N keeps no result that scores below
// N (the file stays as it is). Each result's score is printed. --restore brings the originals
// back and makes the server forget the images. The schema comes from the descriptor set of the
// build (build/proto/gen/rpc.desc, or --descriptor / VOK_DESCRIPTOR). See docs/api.md.
import { createHash } from "node:crypto";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { FAILED, START, SUCCESS, bytes, saving, serviceClient } from "./rpc.mjs";

const { values: opt, positionals } = parseArgs({ allowPositionals: true, options: {
  server: { type: "string", default: "http://127.0.0.1:8080" },
  descriptor: { type: "string", default: process.env.VOK_DESCRIPTOR ??
    fileURLToPath(new URL("../build/proto/gen/rpc.desc", import.meta.url)) },
  out: { type: "string", default: "" }, webp: { type: "boolean" }, target: { type: "string", default: "0" },
  score: { type: "string", default: "0" }, floor: { type: "string", default: "0" },
  restore: { type: "boolean" },
} });
if (positionals.length !== 1) {
  console.error("usage: compress-folder.mjs <folder> [--server URL] [--out DIR] [--webp] [--target BYTES] [--score N] [--floor N] [--restore]");
  process.exit(2);
}
const folder = path.resolve(positionals[0]);
const client = serviceClient(readFileSync(opt.descriptor),
  createGrpcWebTransport({ baseUrl: opt.server, httpVersion: "1.1" }));
// The server has no call that lists its images, and an Include lists only paths it has not seen
// before: a client keeps the ids itself. They are valid while the server process lives.
const stateFile = path.join(os.tmpdir(), `vok-compress-folder-${
  createHash("sha256").update(`${opt.server} ${folder}`).digest("hex").slice(0, 16)}.json`);

if (opt.restore) {
  if (!existsSync(stateFile)) throw new Error(`nothing to restore: ${folder} was not compressed by this command`);
  const ids = JSON.parse(readFileSync(stateFile, "utf8")).map(BigInt);
  await client.restore({ ids }); // always "success": check each image's compressed bytes are gone
  const left = [];
  for (const id of ids) if ((await fetch(`${opt.server}/image/${id}/compressed`)).status !== 404) left.push(id);
  await client.remove({ ids: ids.filter((id) => !left.includes(id)) });
  if (left.length === 0) rmSync(stateFile);
  console.log(`restored ${ids.length - left.length} of ${ids.length} images in ${folder}`);
  process.exit(left.length === 0 ? 0 : 1);
}

// Events go only to the latest CompressProgress stream and are not kept: open it first. Its
// reply headers come once it is the subscriber; Compress is sent only after that.
const abort = new AbortController();
let onEvent = () => {};
let subscribed;
const headed = new Promise((r) => (subscribed = r));
const events = (async () => {
  try {
    const options = { signal: abort.signal, onHeader: () => subscribed() };
    for await (const e of client.compressProgress({}, options)) onEvent(e);
  } catch (e) {
    if (!abort.signal.aborted) throw e;
  }
})();

const tty = process.stdout.isTTY;
const status = (text) => tty && process.stdout.write(`\r\x1b[K${text}`);
let images = [];
for await (const m of client.include({ paths: [folder] })) {
  if (m.done) images = m.images;
  else status(`including: ${m.included} files found, ${m.sampleName}`);
}
status("");
console.log(`included ${images.length} images from ${folder}`);
if (images.length === 0) {
  abort.abort();
  process.exit(existsSync(stateFile) ? (console.error("already compressed here: --restore first"), 1) : 0);
}
writeFileSync(stateFile, JSON.stringify(images.map((i) => String(i.id))));

const byId = new Map(images.map((i) => [i.id, i]));
const outcomes = new Map(); // id -> { size } or { error }
const allDone = new Promise((resolve) => {
  onEvent = (e) => {
    const img = byId.get(e.id);
    if (!img || e.status === START) return;
    const name = path.relative(folder, img.path);
    if (e.status === SUCCESS) {
      outcomes.set(e.id, { size: e.compressedSize });
      // The score is absent for pictures too small to measure (under 8x8 pixels).
      const score = e.score === undefined ? "" : `  score ${e.score.toFixed(1)}${e.scoreResized ? " (resized)" : ""}`;
      console.log(`${tty ? "\r\x1b[K" : ""}  ok      ${name}  ${bytes(img.originalSize)} -> ${bytes(e.compressedSize)}${score}  ${saving(img.originalSize, e.compressedSize)}`);
    } else if (e.status === FAILED) {
      outcomes.set(e.id, { error: e.error });
      console.log(`${tty ? "\r\x1b[K" : ""}  failed  ${name}  ${e.error}`);
    }
    const n = Math.round((30 * outcomes.size) / images.length);
    status(`[${"#".repeat(n)}${".".repeat(30 - n)}] ${outcomes.size}/${images.length}`);
    if (outcomes.size === images.length) resolve();
  };
});
await headed;
await client.compress({ ids: [...byId.keys()], options: {
  outputDir: opt.out, format: opt.webp ? "webp_lossy" : "", targetSize: BigInt(opt.target),
  targetScore: Number(opt.score), scoreFloor: Number(opt.floor) } });
await allDone;
abort.abort();
await events;
status("");

// The summary: a failed image keeps its original size.
let before = 0n;
let after = 0n;
const causes = new Map();
for (const img of images) {
  const o = outcomes.get(img.id);
  before += img.originalSize;
  after += o.error === undefined ? o.size : img.originalSize;
  if (o.error !== undefined) causes.set(o.error, (causes.get(o.error) ?? 0) + 1);
}
const failed = [...causes.values()].reduce((a, b) => a + b, 0);
const rows = [["files", images.length], ["compressed", images.length - failed], ["failed", failed],
  ["bytes before", `${before} (${bytes(before)})`], ["bytes after", `${after} (${bytes(after)})`],
  ["saving", saving(before, after)], ...[...causes].map(([cause, n]) => [`  ${cause}`, n])];
console.log("\nsummary");
for (const [k, v] of rows) console.log(`  ${k.padEnd(40)} ${v}`);
console.log(`undo with: node ${path.relative(process.cwd(), fileURLToPath(import.meta.url))} ${positionals[0]} --restore`);
