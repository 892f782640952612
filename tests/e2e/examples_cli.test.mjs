// examples/compress-folder.mjs against the real server and encoders: on a folder of generated
// pictures its lines and summary must agree with the files on disk, and --restore must bring
// back every original byte for byte — also after a restart of the server, and when the example
// runs from a copy of examples/ outside the tree, with no build to read a schema from.
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { freePort, startServer, tempDir } from "./harness.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const EXAMPLE = path.join(ROOT, "examples", "compress-folder.mjs");
const convert = (...args) => execFileSync("convert", args);
const sha = (p) => createHash("sha256").update(readFileSync(p)).digest("hex");

// Every file below `dir`, relative path -> checksum.
function files(dir, rel = "") {
  const out = {};
  for (const e of readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const r = path.join(rel, e.name);
    if (e.isDirectory()) Object.assign(out, files(dir, r));
    else out[r] = sha(path.join(dir, r));
  }
  return out;
}

function run(args, { example = EXAMPLE, cwd = ROOT } = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, [example, ...args], { cwd, timeout: 120000 }, (err, stdout, stderr) =>
      resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}
const escapeRe = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const NOT_A_PICTURE = "This file is not a JPEG, PNG or GIF picture.";
const AS_SMALL = "Already as small as it gets — left unchanged.";

let s;
let dir;
before(async () => {
  assert.ok(existsSync(path.join(ROOT, "examples/node_modules")),
    "examples/node_modules is missing: run ./scripts/setup (it runs npm ci in examples/)");
  s = await startServer();
  dir = tempDir("vok-example-");
  mkdirSync(path.join(dir, "sub"));
  for (let i = 0; i < 3; i++) {
    convert("-size", "480x360", "-seed", String(i), "plasma:fractal", "-quality", "97", path.join(dir, `photo${i}.jpg`));
  }
  convert("-size", "300x200", "gradient:red-blue", path.join(dir, "sub", "gradient.png"));
  // A small noisy GIF that gifsicle cannot make smaller: kept as it is, "COMPRESS_LARGER".
  convert("-size", "120x90", "-seed", "3", "plasma:", path.join(dir, "sub", "anim.gif"));
  // Named like a photo, but not a picture: a failure of another cause.
  writeFileSync(path.join(dir, "notes.jpg"), "not a picture\n");
});
after(async () => {
  await s?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("compress-folder: one line per outcome, a summary that matches the disk, and --restore", async () => {
  const originals = files(dir);
  const sizeBefore = Object.keys(originals).reduce((n, f) => n + statSync(path.join(dir, f)).size, 0);

  const r = await run([dir, "--server", s.baseUrl]);
  assert.equal(r.code, 0, `the example failed:\n${r.stdout}\n${r.stderr}`);
  const out = r.stdout;
  assert.match(out, /^included 6 images from /m);

  // One line per image, with its name, its sizes and the saving, or its failure cause.
  const ok = [...out.matchAll(/^ {2}ok {6}(\S+) {2}.+ -> .+ {2}(-?\d+\.\d) %$/gm)].map((m) => m[1]).sort();
  const failed = [...out.matchAll(/^ {2}failed {2}(\S+) {2}(.+)$/gm)].map((m) => `${m[1]} ${m[2]}`).sort();
  // Failures in the words docs/api.md gives a UI for them.
  assert.deepEqual(failed, [`notes.jpg ${NOT_A_PICTURE}`, `sub/anim.gif ${AS_SMALL}`], out);
  assert.deepEqual(ok, ["photo0.jpg", "photo1.jpg", "photo2.jpg", "sub/gradient.png"], out);

  // The summary: counts, and bytes that are those of the files on disk before and after.
  const summary = out.slice(out.indexOf("\nsummary\n"));
  const row = (name) => {
    const m = new RegExp(`^ {2}${escapeRe(name)} +(.+)$`, "m").exec(summary);
    assert.ok(m, `no summary row "${name}" in:\n${out}`);
    return m[1];
  };
  const sizeAfter = Object.keys(originals).reduce((n, f) => n + statSync(path.join(dir, f)).size, 0);
  assert.equal(row("files"), "6");
  assert.equal(row("compressed"), "4");
  assert.equal(row("failed"), "2");
  assert.equal(row(`  ${NOT_A_PICTURE}`), "1");
  assert.equal(row(`  ${AS_SMALL}`), "1");
  assert.match(out, new RegExp(`^undo with: node .+ --restore --server ${escapeRe(s.baseUrl)}$`, "m"),
    "the undo command names the server it was given");
  assert.equal(Number(/^\d+/.exec(row("bytes before"))[0]), sizeBefore);
  assert.equal(Number(/^\d+/.exec(row("bytes after"))[0]), sizeAfter);
  assert.ok(sizeAfter < sizeBefore, `nothing saved: ${sizeBefore} -> ${sizeAfter}`);
  assert.equal(row("saving"), `${(-100 * (1 - sizeAfter / sizeBefore)).toFixed(1)} %`);
  assert.notDeepEqual(files(dir), originals, "the pictures were not compressed in place");

  // A second run finds nothing new and says to restore first.
  const again = await run([dir, "--server", s.baseUrl]);
  assert.equal(again.code, 1, again.stdout + again.stderr);
  assert.match(again.stdout, /^included 0 images/m);

  const back = await run([dir, "--server", s.baseUrl, "--restore"]);
  assert.equal(back.code, 0, back.stdout + back.stderr);
  assert.match(back.stdout, /^restored 4 of 4 images in /m);
  assert.deepEqual(files(dir), originals, "--restore did not bring every original back");

  // Restored and forgotten: the folder can be included afresh.
  const third = await run([dir, "--server", s.baseUrl, "--restore"]);
  assert.notEqual(third.code, 0, "a second --restore has nothing to restore");
});

test("from a copy of examples/ with no build: compress, restart the server, --restore by checksum", async () => {
  const copy = tempDir("vok-examples-copy-");
  cpSync(path.join(ROOT, "examples"), copy, { recursive: true, filter: (p) => !p.includes("node_modules") });
  symlinkSync(path.join(ROOT, "examples", "node_modules"), path.join(copy, "node_modules"));
  const example = path.join(copy, "compress-folder.mjs");
  const pics = tempDir("vok-example-restart-");
  const cacheDir = tempDir("vok-example-cache-");
  for (let i = 0; i < 3; i++) {
    convert("-size", "320x240", "-seed", String(10 + i), "plasma:fractal", "-quality", "97", path.join(pics, `p${i}.jpg`));
  }
  const originals = files(pics);
  const port = await freePort();
  let server = await startServer({ port, cacheDir });
  try {
    const first = await run([pics, "--server", server.baseUrl], { example, cwd: copy });
    assert.equal(first.code, 0, first.stdout + first.stderr);
    assert.notDeepEqual(files(pics), originals, "nothing was compressed");
    await server.stop();
    server = await startServer({ port, cacheDir });
    // The new process knows no ids: --restore includes the folder again, and the server gives
    // the compressed pictures back as compressed.
    const back = await run([pics, "--server", server.baseUrl, "--restore"], { example, cwd: copy });
    assert.equal(back.code, 0, back.stdout + back.stderr);
    assert.match(back.stdout, /^restored 3 of 3 images in /m);
    assert.deepEqual(files(pics), originals, "--restore after a restart did not bring every original back");
  } finally {
    await server.stop();
    for (const d of [copy, pics, cacheDir]) rmSync(d, { recursive: true, force: true });
  }
});
