// vok-originals on a cache the real server made with the real encoders: a folder compressed in
// place (JPEG and PNG), one into an output folder (where a picture of the user's stood at one
// result's name) and one to WebP in place. While the server runs the command refuses; with the
// server stopped it lists every entry, verifies every copy (and names a damaged one), restores
// one file, a folder and everything, and leaves a file the user changed after its compression
// as it is, naming where its original is kept.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { compressAndWait, sanitizerReport, startServer, tempDir } from "./harness.mjs";

const ORIGINALS_BIN = process.env.VOK_ORIGINALS_BIN;
const sha = (b) => createHash("sha256").update(b).digest("hex");
const ISO_UTC = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;

function walk(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? walk(p) : [p];
  });
}

// Runs vok-originals to its end.
function originals(cacheDir, ...args) {
  const r = spawnSync(ORIGINALS_BIN, ["-cacheDir", cacheDir, ...args], { encoding: "utf8", timeout: 30000 });
  if (r.error) throw r.error;
  if (sanitizerReport(r.stderr)) throw new Error(`sanitizer report from vok-originals ${args.join(" ")}:\n${r.stderr}`);
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// `list` as records: { header, rows: [{ path, originalSize, resultSize, time, state, kept, result, replacedKept }], total }.
function list(cacheDir) {
  const r = originals(cacheDir, "list");
  assert.equal(r.code, 0, `list: ${r.out}${r.err}`);
  const lines = r.out.trimEnd().split("\n").map((l) => l.split("\t"));
  const [header, ...rest] = lines;
  const total = rest.pop();
  assert.equal(header[0], "path");
  assert.equal(total[0], "total", r.out);
  for (const l of [header, ...rest, total]) assert.equal(l.length, 8, `a line of 8 fields: ${l.join("|")}`);
  const rows = rest.map(([p, originalSize, resultSize, time, state, kept, result, replacedKept]) => ({
    path: p,
    originalSize: Number(originalSize),
    resultSize: Number(resultSize),
    time,
    state,
    kept,
    result,
    replacedKept,
  }));
  return { rows, total, out: r.out };
}

async function include(client, paths) {
  let last;
  for await (const m of client.include({ paths })) last = m;
  return last.images;
}

test("vok-originals lists, verifies and restores a cache the server made", { timeout: 120000 }, async (t) => {
  assert.ok(ORIGINALS_BIN, "VOK_ORIGINALS_BIN is not set (run the tests through ctest)");
  const root = tempDir("vok-originals-");
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const inPlace = path.join(root, "in place");
  const src = path.join(root, "src");
  const out = path.join(root, "out");
  const webp = path.join(root, "webp");
  const cacheDir = path.join(root, "cache");
  for (const d of [path.join(inPlace, "sub"), src, out, webp]) mkdirSync(d, { recursive: true });
  const convert = (...a) => execFileSync("convert", a);
  const jpeg = (p, seed) => convert("-size", "400x300", "-seed", String(seed), "plasma:fractal", "-quality", "97", p);
  const png = (p, seed) => convert("-size", "300x200", "-seed", String(seed), "plasma:fractal", p);
  jpeg(path.join(inPlace, "a.jpg"), 1);
  png(path.join(inPlace, "b.png"), 2);
  jpeg(path.join(inPlace, "edited.jpg"), 3);
  jpeg(path.join(inPlace, "sub", "c.jpg"), 4);
  png(path.join(inPlace, "sub", "d.png"), 5);
  jpeg(path.join(src, "f.jpg"), 6);
  png(path.join(src, "g.png"), 7);
  jpeg(path.join(out, "f.jpg"), 8); // the user's own picture where f.jpg's result goes
  jpeg(path.join(webp, "w.jpg"), 9);
  const originalsBefore = new Map(walk(root).map((p) => [p, sha(readFileSync(p))]));
  const sizeBefore = new Map(walk(root).map((p) => [p, statSync(p).size]));

  // 1. The server compresses the three folders.
  const s = await startServer({ cacheDir });
  let stopped = false;
  t.after(async () => {
    if (!stopped) await s.stop();
  });
  async function compress(dir, options) {
    const images = await include(s.client, [dir]);
    const done = await compressAndWait(s.client, images.map((i) => i.id), options);
    for (const i of images) assert.equal(done.get(i.id).status, 1, `${i.path}: ${done.get(i.id).error}`);
    return images.map((i) => i.path);
  }
  const inPlacePaths = await compress(inPlace, {});
  const srcPaths = await compress(src, { outputDir: out });
  const webpPaths = await compress(webp, { format: "webp_lossy" });
  const compressed = [...inPlacePaths, ...srcPaths, ...webpPaths].sort();
  assert.equal(compressed.length, 8);
  assert.ok(existsSync(path.join(webp, "w.jpg.webp")) && !existsSync(path.join(webp, "w.jpg")));
  assert.notEqual(sha(readFileSync(path.join(out, "f.jpg"))), originalsBefore.get(path.join(out, "f.jpg")));

  // 2. Refused while the server holds the cache, whatever the command; nothing changes.
  for (const args of [["list"], ["verify"], ["restore", "--all"]]) {
    const r = originals(cacheDir, ...args);
    assert.equal(r.code, 2, `${args}: ${r.out}${r.err}`);
    assert.equal(r.err, `vok-originals: cache directory ${cacheDir} is in use by a running server; quit the app first\n`);
    assert.equal(r.out, "");
  }
  assert.ok(existsSync(path.join(webp, "w.jpg.webp")));

  // 3. The server quits (SIGTERM): every entry is listed, compressed, with its sizes and copies.
  stopped = true;
  await s.stop();
  let l = list(cacheDir);
  assert.deepEqual(l.rows.map((r) => r.path).sort(), compressed, l.out);
  for (const r of l.rows) {
    assert.equal(r.state, "compressed", l.out);
    assert.equal(r.originalSize, sizeBefore.get(r.path), `${r.path}: original size`);
    assert.match(r.time, ISO_UTC);
    assert.equal(r.resultSize, statSync(r.result).size, `${r.path}: result size`);
    assert.ok(r.resultSize < r.originalSize, `${r.path}: a smaller result`);
    // Where the original is: its backup (in place), or its own path (into another folder).
    assert.equal(sha(readFileSync(r.kept)), originalsBefore.get(r.path), `${r.path}: the original is at ${r.kept}`);
  }
  const row = (p) => l.rows.find((r) => r.path === p);
  assert.equal(row(path.join(src, "f.jpg")).result, path.join(out, "f.jpg"));
  assert.equal(sha(readFileSync(row(path.join(src, "f.jpg")).replacedKept)), originalsBefore.get(path.join(out, "f.jpg")));
  assert.equal(row(path.join(webp, "w.jpg")).result, path.join(webp, "w.jpg.webp"));
  assert.equal(l.total[4], "8 entries");
  assert.equal(l.total[5].split(",")[0], "7 copies"); // 5 in place + 1 WebP in place + 1 replaced file

  // 4. Verify: whole; one copy damaged is named; put back, whole again.
  let v = originals(cacheDir, "verify");
  assert.equal(v.code, 0, v.out + v.err);
  assert.equal(v.out, "verified 7 copies of 8 entries: all whole\n");
  const damaged = row(path.join(inPlace, "b.png")).kept;
  const good = readFileSync(damaged);
  const bad = Buffer.from(good);
  bad[bad.length >> 1] ^= 0x55;
  writeFileSync(damaged, bad);
  v = originals(cacheDir, "verify");
  assert.equal(v.code, 1, v.out + v.err);
  assert.match(v.out, new RegExp(`^DAMAGED\\t${damaged.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\tthe original of ${path.join(inPlace, "b.png")}: `, "m"));
  assert.equal(v.out.split("\n").filter((x) => /^(DAMAGED|MISSING)/.test(x)).length, 1, v.out);
  assert.match(v.out, /verified 7 copies of 8 entries: 1 bad\n$/);
  writeFileSync(damaged, good);
  assert.equal(originals(cacheDir, "verify").code, 0);

  // 5. One file, by its path: its original bytes are back, its entry is gone.
  const a = path.join(inPlace, "a.jpg");
  let r = originals(cacheDir, "restore", a);
  assert.equal(r.code, 0, r.out + r.err);
  assert.equal(r.out, `restored\t${a}\nrestored 1 of 1\n`);
  assert.equal(sha(readFileSync(a)), originalsBefore.get(a));
  assert.equal(list(cacheDir).rows.length, 7);

  // 6. The user edits a compressed picture; then the folder is restored: every other file comes
  // back, the edited one stays as the user left it, and the place of its original is named.
  const edited = path.join(inPlace, "edited.jpg");
  const editedBytes = Buffer.concat([readFileSync(edited), Buffer.from("edited")]);
  writeFileSync(edited, editedBytes);
  const editedKept = row(edited).kept;
  assert.equal(list(cacheDir).rows.find((x) => x.path === edited).state, "changed since");
  r = originals(cacheDir, "restore", inPlace);
  assert.equal(r.code, 1, r.out + r.err);
  for (const p of ["b.png", "sub/c.jpg", "sub/d.png"].map((n) => path.join(inPlace, n))) {
    assert.equal(sha(readFileSync(p)), originalsBefore.get(p), `${p} restored`);
    assert.ok(r.out.includes(`restored\t${p}\n`), r.out);
  }
  assert.ok(r.out.includes(`not restored\t${edited}\tchanged since`), r.out);
  assert.ok(r.out.includes(`the original is kept at ${editedKept}`), r.out);
  assert.match(r.out, /restored 3 of 4; 1 not restored/);
  assert.deepEqual(readFileSync(edited), editedBytes);
  assert.equal(sha(readFileSync(editedKept)), originalsBefore.get(edited));

  // 7. Everything: the output folder gets the user's picture back and loses the other result;
  // the WebP goes and its original comes back under its name. The edited picture is refused
  // again and is the only entry left.
  r = originals(cacheDir, "restore", "--all");
  assert.equal(r.code, 1, r.out + r.err);
  assert.match(r.out, /restored 3 of 4; 1 not restored/);
  for (const [p, want] of originalsBefore) {
    if (p === edited) continue;
    assert.ok(existsSync(p), `${p} is back`);
    assert.equal(sha(readFileSync(p)), want, `${p} holds its original`);
  }
  assert.deepEqual(walk(out), [path.join(out, "f.jpg")]);
  assert.ok(!existsSync(path.join(webp, "w.jpg.webp")));
  l = list(cacheDir);
  assert.deepEqual(l.rows.map((x) => [x.path, x.state]), [[edited, "changed since"]]);
  assert.equal(originals(cacheDir, "verify").code, 0);

  // 8. No cache directory: nothing is made.
  const none = path.join(root, "no-cache");
  r = originals(none, "list");
  assert.equal(r.code, 1);
  assert.equal(r.err, `vok-originals: no catalogue in ${none}\n`);
  assert.ok(!existsSync(none));
});
