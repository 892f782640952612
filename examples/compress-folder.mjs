#!/usr/bin/env node
// Compresses every picture of a folder with a running vok-core, and undoes it.
//
//   node examples/compress-folder.mjs <folder> [--server URL] [--out DIR] [--webp] [--target BYTES]
//                                      [--score N] [--floor N]
//   node examples/compress-folder.mjs <folder> --restore [--server URL]
//
// --server defaults to http://127.0.0.1:8080 (scripts/run); --out puts the results into DIR
// instead of replacing the files (a backup of each original is kept either way); --webp makes
// lossy WebP files; --target aims each result at that many bytes; --score N searches each
// picture's quality for the smallest result that scores at least N (SSIMULACRA 2.1: 80 is "not
// noticeable side by side", 90 "visually lossless"); --floor N keeps no result that scores below
// N (the file stays as it is). Each result's score is printed. --restore brings the originals
// back and makes the server forget the folder's images; it works after a restart of the server
// too (the folder is included again, and its compressed pictures come back compressed). The
// client keeps no state of its own: what the server holds comes from ListImages. The schema is
// the generated code in gen/ (npm run gen). See docs/api.md.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { tellUser } from "./messages.mjs";
import { FAILED, Outcome, START, SUCCESS, State, bytes, imagesUnder, saving, serviceClient } from "./rpc.mjs";

const DEFAULT_SERVER = "http://127.0.0.1:8080";
const { values: opt, positionals } = parseArgs({ allowPositionals: true, options: {
  server: { type: "string", default: DEFAULT_SERVER },
  out: { type: "string", default: "" }, webp: { type: "boolean" }, target: { type: "string", default: "0" },
  score: { type: "string", default: "0" }, floor: { type: "string", default: "0" },
  restore: { type: "boolean" },
} });
if (positionals.length !== 1) {
  console.error("usage: compress-folder.mjs <folder> [--server URL] [--out DIR] [--webp] [--target BYTES] [--score N] [--floor N] [--restore]");
  process.exit(2);
}
const folder = path.resolve(positionals[0]);
const client = serviceClient(createGrpcWebTransport({ baseUrl: opt.server, httpVersion: "1.1" }));
const tty = process.stdout.isTTY;
const status = (text) => tty && process.stdout.write(`\r\x1b[K${text}`);
const nameOf = (img) => path.relative(folder, img.path) || path.basename(img.path);

// Includes the folder with a live count; the last message (new images, paths not walked).
async function include() {
  let last;
  for await (const m of client.include({ paths: [folder] })) {
    if (m.done) last = m;
    else status(`including: ${m.included} files found, ${m.sampleName}`);
  }
  status("");
  for (const u of last.unwalked) console.error(`cannot include ${u.path}: ${u.reason}`);
  return last;
}

if (opt.restore) {
  // After a restart the server knows the folder's images only once it is included again.
  const included = await include();
  if (included.unwalked.length > 0) process.exit(1);
  const mine = await imagesUnder(client, folder);
  const compressed = mine.filter((img) => img.state === State.COMPRESSED);
  const byId = new Map(mine.map((img) => [img.id, img]));
  let restored = 0;
  const kept = new Set(); // ids whose original is not back: they stay registered, backups kept
  if (compressed.length > 0) {
    const reply = await client.restore({ ids: compressed.map((img) => img.id) });
    for (const o of reply.outcomes) {
      if (o.outcome === Outcome.RESTORED) {
        restored++;
        continue;
      }
      kept.add(o.id);
      const why = o.outcome === Outcome.FAILED ? tellUser(o.error) : Outcome[o.outcome];
      console.log(`  not restored  ${nameOf(byId.get(o.id))}  ${why}`);
    }
  }
  await client.remove({ ids: mine.filter((img) => !kept.has(img.id)).map((img) => img.id) });
  if (compressed.length === 0) {
    console.error(`nothing to restore: no compressed picture in ${folder}`);
    process.exit(1);
  }
  console.log(`restored ${restored} of ${compressed.length} images in ${folder}`);
  process.exit(restored === compressed.length ? 0 : 1);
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

const included = await include();
console.log(`included ${included.images.length} images from ${folder}`);
// What the server holds of the folder: pictures included before (by this run or an earlier one)
// count too; those compressed already, or failed already, are left as they are.
const mine = await imagesUnder(client, folder);
const images = mine.filter((img) => img.state === State.INCLUDED);
if (images.length === 0) {
  abort.abort();
  await events;
  const done = mine.some((img) => img.state === State.COMPRESSED);
  if (done) console.error("already compressed here: --restore first");
  process.exit(done || included.unwalked.length > 0 ? 1 : 0);
}

const byId = new Map(images.map((i) => [i.id, i]));
const outcomes = new Map(); // id -> { size } or { error }
const allDone = new Promise((resolve) => {
  onEvent = (e) => {
    const img = byId.get(e.id);
    if (!img || e.status === START) return;
    if (e.status === SUCCESS) {
      outcomes.set(e.id, { size: e.compressedSize });
      // The score is absent for pictures too small to measure (under 8x8 pixels).
      const score = e.score === undefined ? "" : `  score ${e.score.toFixed(1)}${e.scoreResized ? " (resized)" : ""}`;
      console.log(`${tty ? "\r\x1b[K" : ""}  ok      ${nameOf(img)}  ${bytes(img.originalSize)} -> ${bytes(e.compressedSize)}${score}  ${saving(img.originalSize, e.compressedSize)}`);
    } else if (e.status === FAILED) {
      outcomes.set(e.id, { error: e.error });
      console.log(`${tty ? "\r\x1b[K" : ""}  failed  ${nameOf(img)}  ${tellUser(e.error)}`);
    }
    const n = Math.round((30 * outcomes.size) / images.length);
    status(`[${"#".repeat(n)}${".".repeat(30 - n)}] ${outcomes.size}/${images.length}`);
    if (outcomes.size === images.length) resolve();
  };
});
await headed;
await client.compress({ ids: [...byId.keys()], options: {
  outputDir: opt.out ? path.resolve(opt.out) : "", format: opt.webp ? "webp_lossy" : "",
  targetSize: BigInt(opt.target), targetScore: Number(opt.score), scoreFloor: Number(opt.floor) } });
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
  if (o.error !== undefined) causes.set(tellUser(o.error), (causes.get(tellUser(o.error)) ?? 0) + 1);
}
const failed = [...causes.values()].reduce((a, b) => a + b, 0);
const rows = [["files", images.length], ["compressed", images.length - failed], ["failed", failed],
  ["bytes before", `${before} (${bytes(before)})`], ["bytes after", `${after} (${bytes(after)})`],
  ["saving", saving(before, after)], ...[...causes].map(([cause, n]) => [`  ${cause}`, n])];
console.log("\nsummary");
for (const [k, v] of rows) console.log(`  ${k.padEnd(50)} ${v}`);
const server = opt.server === DEFAULT_SERVER ? "" : ` --server ${opt.server}`;
console.log(`undo with: node ${path.relative(process.cwd(), fileURLToPath(import.meta.url))} ${positionals[0]} --restore${server}`);
