// Photos on a drive that comes and goes, with the real server, the real encoders and an ext4 file
// system on a loop device: compressed in place, the drive unplugged (its mount point removed, as
// automounters do), vok-originals asked to restore everything, the drive back at another mount
// point as another device with the folder renamed, a backup with one byte flipped, a catalogue
// with its header zeroed. After each: no original lost, nothing written where the user's folder
// is not, every message true. Needs root (mount, losetup); where mounting is refused the file
// exits with status 77, which CTest reports as not run, with the reason.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, rmSync, rmdirSync, statfsSync, statSync, writeFileSync, writeSync } from "node:fs";
import path from "node:path";
import { after, test } from "node:test";

import { compressAndWait, sanitizerReport, startServer, tempDir } from "./harness.mjs";

const sha = (b) => createHash("sha256").update(b).digest("hex");
const ORIGINALS_BIN = process.env.VOK_ORIGINALS_BIN;

const root = tempDir("vok-drives-");
const image = path.join(root, "drive.img");
const spare = path.join(root, "spare.img");
const m1 = path.join(root, "media-1");
const m2 = path.join(root, "media-2");
const cacheDir = path.join(root, "cache");
const mounted = [];
const loops = [];

function notChecked(why) {
  console.log(`NOT CHECKED: ${why}`);
  rmSync(root, { recursive: true, force: true });
  process.exit(77);
}

execFileSync("truncate", ["-s", "16M", image]);
execFileSync("truncate", ["-s", "1M", spare]);
const mkfs = spawnSync("mkfs.ext4", ["-q", "-F", image], { encoding: "utf8" });
if (mkfs.status !== 0) notChecked(`no mkfs.ext4 here: ${mkfs.error?.message ?? mkfs.stderr}`);
mkdirSync(m1);
const first = spawnSync("mount", ["-o", "loop", image, m1], { encoding: "utf8" });
if (first.status !== 0) notChecked(`no right to mount a loop device here: ${first.error?.message ?? first.stderr}`);
mounted.push(m1);

after(() => {
  for (const m of mounted.reverse()) spawnSync("umount", [m]);
  for (const l of loops) spawnSync("losetup", ["-d", l]);
  rmSync(root, { recursive: true, force: true });
});

function originals(...args) {
  const r = spawnSync(ORIGINALS_BIN, ["-cacheDir", cacheDir, ...args], { encoding: "utf8", timeout: 30000 });
  if (r.error) throw r.error;
  if (sanitizerReport(r.stderr)) throw new Error(`sanitizer report from vok-originals:\n${r.stderr}`);
  return { code: r.status, out: r.stdout, err: r.stderr };
}

async function include(client, paths) {
  let last;
  for await (const m of client.include({ paths })) last = m;
  return last.images;
}

test("a drive unplugged, back elsewhere, a damaged backup, a damaged catalogue", { timeout: 240000 }, async () => {
  const photos = path.join(m1, "photos");
  mkdirSync(photos);
  const names = ["a.jpg", "b.jpg"];
  names.forEach((n, i) =>
    execFileSync("convert", ["-size", "640x480", "-seed", String(i + 1), "plasma:fractal", "-quality", "97", path.join(photos, n)]),
  );
  const original = new Map(names.map((n) => [n, sha(readFileSync(path.join(photos, n)))]));
  const firstDev = statSync(path.join(photos, "a.jpg")).dev;

  // Compressed in place on the drive.
  let s = await startServer({ cacheDir });
  const compressed = new Map();
  try {
    const images = await include(s.client, [photos]);
    assert.equal(images.length, 2);
    const done = await compressAndWait(s.client, images.map((i) => i.id));
    for (const i of images) assert.equal(done.get(i.id).status, 1, `${i.path}: ${done.get(i.id).error}`);
    for (const n of names) compressed.set(n, sha(readFileSync(path.join(photos, n))));
  } finally {
    await s.stop();
  }

  // Unplugged: the drive's folder is gone. Nothing is restored, nothing made, nothing deleted.
  execFileSync("umount", [m1]);
  mounted.pop();
  rmdirSync(m1);
  let r = originals("restore", "--all");
  assert.notEqual(r.code, 0, r.out + r.err);
  assert.ok(!existsSync(m1), "the drive's folder was made again");
  assert.equal(readdirSync(path.join(cacheDir, "backup")).length, 2);
  r = originals("restore", path.join(photos, "a.jpg"));
  assert.notEqual(r.code, 0);
  assert.match(r.out, /restore refused: the folder .*media-1\/photos is gone \(is the drive mounted\?\)/);
  assert.ok(!existsSync(m1));

  // Back as another device (another loop device holds the first's number) at another mount
  // point, its folder renamed: both files are known by their bytes and restore there.
  const held = execFileSync("losetup", ["-f", "--show", spare], { encoding: "utf8" }).trim();
  loops.push(held);
  mkdirSync(m2);
  execFileSync("mount", ["-o", "loop", image, m2]);
  mounted.push(m2);
  const albums = path.join(m2, "albums");
  execFileSync("mv", [path.join(m2, "photos"), albums]);
  if (statSync(path.join(albums, "a.jpg")).dev === firstDev) console.log("NOT CHECKED: the drive came back with the same device number");
  s = await startServer({ cacheDir });
  try {
    const images = await include(s.client, [albums]);
    assert.equal(images.length, 2);
    const byName = new Map(images.map((i) => [path.basename(i.path), i]));
    for (const i of images) assert.ok(i.compressedSize > 0 && i.compressedSize < i.originalSize, `${i.path} not re-attached`);

    // A backup with one byte flipped is refused, and the compressed file stays.
    const backups = readdirSync(path.join(cacheDir, "backup")).filter((f) => !f.startsWith("."));
    const bBackup = backups.find((f) => Buffer.from(f, "base64url").toString().endsWith("/b.jpg"));
    assert.ok(bBackup, backups.join(","));
    const fd = openSync(path.join(cacheDir, "backup", bBackup), "r+");
    writeSync(fd, Buffer.from([0x42]), 0, 1, 1000);
    closeSync(fd);
    let reply = await s.client.restore({ ids: [byName.get("b.jpg").id] });
    assert.equal(reply.outcomes[0].outcome, 5 /* FAILED */, JSON.stringify(reply.outcomes, (k, v) => (typeof v === "bigint" ? String(v) : v)));
    assert.match(reply.outcomes[0].error, /^restore refused: the kept original .* is damaged/);
    assert.equal(sha(readFileSync(path.join(albums, "b.jpg"))), compressed.get("b.jpg"));

    reply = await s.client.restore({ ids: [byName.get("a.jpg").id] });
    assert.equal(reply.outcomes[0].outcome, 1 /* RESTORED */, JSON.stringify(reply.outcomes, (k, v) => (typeof v === "bigint" ? String(v) : v)));
    assert.equal(sha(readFileSync(path.join(albums, "a.jpg"))), original.get("a.jpg"));
  } finally {
    await s.stop();
  }

  // A catalogue whose header is zeroed: the server starts and says so, nothing is compressed in
  // place, an output folder still works, and the file is left as it is.
  const catalogue = path.join(cacheDir, "catalogue.db");
  const fd = openSync(catalogue, "r+");
  writeSync(fd, Buffer.alloc(100), 0, 100, 0);
  closeSync(fd);
  const damaged = sha(readFileSync(catalogue));
  const fresh = path.join(m2, "fresh");
  const out = path.join(m2, "out");
  mkdirSync(fresh);
  mkdirSync(out);
  execFileSync("convert", ["-size", "640x480", "-seed", "7", "plasma:fractal", "-quality", "97", path.join(fresh, "c.jpg")]);
  const cBefore = sha(readFileSync(path.join(fresh, "c.jpg")));
  s = await startServer({ cacheDir });
  try {
    assert.match(s.output() + s.errors(), /CATALOGUE UNAVAILABLE/);
    assert.match(s.output() + s.errors(), /Catalogue: UNAVAILABLE/);
    const [c] = await include(s.client, [fresh]);
    let done = await compressAndWait(s.client, [c.id]);
    assert.equal(done.get(c.id).status, 2);
    assert.equal(done.get(c.id).error, "CATALOGUE_UNAVAILABLE");
    assert.equal(sha(readFileSync(path.join(fresh, "c.jpg"))), cBefore);
    done = await compressAndWait(s.client, [c.id], { outputDir: out });
    assert.equal(done.get(c.id).status, 1, done.get(c.id).error);
    assert.ok(existsSync(path.join(out, "c.jpg")));
  } finally {
    await s.stop();
  }
  assert.equal(sha(readFileSync(catalogue)), damaged);
  r = originals("list");
  assert.equal(r.code, 1);
  // Listed by the path the backup was taken from.
  assert.ok(r.out.includes(`${path.join(m1, "photos", "b.jpg")}\t`), r.out);
});

// The cache directory on a disk that is full: a Restore still writes its journal record (the
// journal keeps a reserve for it) and brings the original back.
test("a Restore on a full cache disk", { timeout: 120000 }, async () => {
  const mc = path.join(root, "cache-disk");
  mkdirSync(mc);
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=2m", "tmpfs", mc]);
  mounted.push(mc);
  const photos = path.join(root, "full-photos");
  mkdirSync(photos);
  const file = path.join(photos, "a.jpg");
  execFileSync("convert", ["-size", "640x480", "-seed", "11", "plasma:fractal", "-quality", "97", file]);
  const before = sha(readFileSync(file));
  const s = await startServer({ cacheDir: path.join(mc, "cache") });
  try {
    const [img] = await include(s.client, [photos]);
    const done = await compressAndWait(s.client, [img.id]);
    assert.equal(done.get(img.id).status, 1, done.get(img.id).error);
    // Every block taken.
    const st = statfsSync(mc);
    writeFileSync(path.join(mc, "filler"), Buffer.alloc(Number(st.bavail) * Number(st.bsize)));
    for (let i = 0; ; ++i) {
      try {
        writeFileSync(path.join(mc, `more-${i}`), Buffer.alloc(512));
      } catch {
        break;
      }
    }
    const reply = await s.client.restore({ ids: [img.id] });
    assert.equal(reply.outcomes[0].outcome, 1 /* RESTORED */, reply.outcomes[0].error);
    assert.equal(sha(readFileSync(file)), before);
  } finally {
    await s.stop();
  }
});
