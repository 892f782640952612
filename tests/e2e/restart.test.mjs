// Across restarts: a folder compressed in place, into an output folder and to WebP is included
// again by a new server process on the same cache (after SIGTERM in one round, SIGKILL in the
// other): every result comes back compressed with its sizes, /image/ID/original serves the
// original's bytes, a second Compress answers ALREADY_COMPRESSED, Restore puts each original
// back at its path, and a file the user replaced in between is a new image whose old backup
// stays in the catalogue.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { compressAndWait, startServer, tempDir } from "./harness.mjs";

const sha = (b) => createHash("sha256").update(b).digest("hex");

async function include(client, paths) {
  let last;
  for await (const m of client.include({ paths })) last = m;
  return last.images;
}

async function stopWith(s, signal) {
  if (signal === "SIGTERM") return s.stop();
  s.proc.kill(signal);
  await new Promise((r) => (s.proc.exitCode !== null || s.proc.signalCode !== null ? r() : s.proc.once("close", r)));
}

for (const signal of ["SIGTERM", "SIGKILL"]) {
  test(`results are re-attached after ${signal}`, { timeout: 180000 }, async () => {
    const root = tempDir("vok-restart-");
    const cacheDir = path.join(root, "cache");
    const inPlace = path.join(root, "in-place");
    const source = path.join(root, "source");
    const out = path.join(root, "out");
    const webp = path.join(root, "webp");
    for (const d of [inPlace, source, out, webp]) mkdirSync(d, { recursive: true });
    const convert = (...a) => execFileSync("convert", a);
    convert("-size", "900x700", "plasma:fractal", "-seed", "1", "-quality", "97", path.join(inPlace, "a.jpg"));
    convert("-size", "500x400", "-seed", "2", "plasma:fractal", path.join(inPlace, "b.png"));
    convert("-size", "900x700", "plasma:fractal", "-seed", "3", "-quality", "97", path.join(inPlace, "c.jpg"));
    convert("-size", "800x600", "plasma:fractal", "-seed", "4", "-quality", "97", path.join(source, "d.jpg"));
    convert("-size", "800x600", "plasma:fractal", "-seed", "5", "-quality", "97", path.join(webp, "e.jpg"));
    const originals = new Map(
      ["in-place/a.jpg", "in-place/b.png", "in-place/c.jpg", "source/d.jpg", "webp/e.jpg"].map((p) => [
        path.join(root, p),
        readFileSync(path.join(root, p)),
      ]),
    );

    // The first process compresses each folder its own way.
    let s = await startServer({ cacheDir });
    const rounds = [
      { dir: inPlace, options: {} },
      { dir: source, options: { outputDir: out } },
      { dir: webp, options: { format: "webp_lossy" } },
    ];
    const sizes = new Map();
    try {
      for (const r of rounds) {
        const images = await include(s.client, [r.dir]);
        const done = await compressAndWait(s.client, images.map((i) => i.id), r.options);
        for (const i of images) {
          const m = done.get(i.id);
          assert.equal(m.status, 1, `${i.path}: ${m.error}`);
          sizes.set(i.path, { original: i.originalSize, compressed: m.compressedSize });
        }
      }
      assert.ok(!existsSync(path.join(webp, "e.jpg")) && existsSync(path.join(webp, "e.jpg.webp")));
    } finally {
      await stopWith(s, signal);
    }

    // The user replaces one compressed photo while the app is closed.
    const replacement = path.join(root, "replacement.jpg");
    convert("-size", "300x200", "plasma:fractal", "-seed", "9", "-quality", "90", replacement);
    copyFileSync(replacement, path.join(inPlace, "c.jpg"));

    s = await startServer({ cacheDir });
    try {
      assert.match(s.output(), /Backups: [1-9]\d* files, [1-9]\d* bytes/);
      const images = await include(s.client, [inPlace, source, webp]);
      const byPath = new Map(images.map((i) => [i.path, i]));
      assert.deepEqual([...byPath.keys()].sort(), [...originals.keys()].sort());
      for (const [p, want] of sizes) {
        const img = byPath.get(p);
        if (p.endsWith("c.jpg")) continue;
        assert.equal(img.originalSize, want.original, `${p}: original size`);
        assert.equal(img.compressedSize, want.compressed, `${p}: compressed size`);
        const r = await fetch(`${s.baseUrl}/image/${img.id}/original`);
        assert.equal(r.status, 200);
        assert.equal(sha(Buffer.from(await r.arrayBuffer())), sha(originals.get(p)), `${p}: /original`);
      }
      // The replaced photo is a new image: not compressed, its own size.
      const c = byPath.get(path.join(inPlace, "c.jpg"));
      assert.equal(c.compressedSize, 0n);
      assert.equal(c.originalSize, BigInt(statSync(replacement).size));

      // A second Compress of a re-attached image answers ALREADY_COMPRESSED.
      const a = byPath.get(path.join(inPlace, "a.jpg"));
      const again = await compressAndWait(s.client, [a.id], {});
      assert.equal(again.get(a.id).status, 2);
      assert.match(again.get(a.id).error, /ALREADY_COMPRESSED/);

      // Restore brings every original back at its path; the output folder loses the result.
      const restored = images.filter((i) => i.compressedSize > 0n).map((i) => i.id);
      assert.equal(restored.length, 4);
      assert.equal((await s.client.restore({ ids: restored })).success, true);
      for (const [p, bytes] of originals) {
        if (p.endsWith("c.jpg")) continue;
        assert.equal(sha(readFileSync(p)), sha(bytes), `${p} not restored`);
      }
      assert.ok(!existsSync(path.join(webp, "e.jpg.webp")), "the WebP result stays");
      assert.ok(!existsSync(path.join(out, "d.jpg")), "the result in the output folder stays");
      // The replaced photo's file is the user's; its old backup is still kept.
      assert.equal(sha(readFileSync(path.join(inPlace, "c.jpg"))), sha(readFileSync(replacement)));
      const kept = execFileSync("find", [path.join(cacheDir, "backup"), "-type", "f"]).toString().trim().split("\n");
      assert.ok(
        kept.some((f) => sha(readFileSync(f)) === sha(originals.get(path.join(inPlace, "c.jpg")))),
        "the replaced photo's original backup is gone",
      );
    } finally {
      await s.stop();
    }
    rmSync(root, { recursive: true, force: true });
  });
}

// A crash at the one moment a WebP in place has two names: the result took `<name>.webp` (where a
// WebP of the user's stood) and the original still has its own name. The next start finishes
// the run, so the image is compressed, and Restore brings back the original and the user's WebP.
test("a WebP in place killed between the rename and the original's removal", { timeout: 120000 }, async () => {
  const root = tempDir("vok-webp-window-");
  const cacheDir = path.join(root, "cache");
  const dir = path.join(root, "w");
  mkdirSync(dir);
  const jpg = path.join(dir, "j1.jpg");
  const webp = jpg + ".webp";
  execFileSync("convert", ["-size", "640x480", "-seed", "21", "plasma:fractal", "-quality", "97", jpg]);
  execFileSync("convert", ["-size", "64x48", "-seed", "22", "plasma:fractal", webp]);
  const original = sha(readFileSync(jpg));
  const usersWebp = sha(readFileSync(webp));
  let s = await startServer({ cacheDir, env: { vok_test_kill_at: "webp-in-place-before-removal" } });
  try {
    const images = await include(s.client, [jpg]);
    await s.client.compress({ ids: images.map((i) => i.id), options: { format: "webp_lossy" } });
    await new Promise((r) => (s.proc.signalCode !== null ? r() : s.proc.once("close", r)));
    assert.equal(s.proc.signalCode, "SIGKILL");
    assert.ok(existsSync(jpg) && sha(readFileSync(webp)) !== usersWebp, "not killed in the window");
  } finally {
    if (s.proc.exitCode === null && s.proc.signalCode === null) s.proc.kill("SIGKILL");
  }
  s = await startServer({ cacheDir });
  try {
    assert.ok(!existsSync(jpg), "the run was not finished at start-up");
    const images = await include(s.client, [dir]);
    assert.equal(images.length, 1);
    assert.equal(images[0].path, jpg);
    assert.ok(images[0].compressedSize > 0, "not compressed after the repair");
    const reply = await s.client.restore({ ids: [images[0].id] });
    assert.equal(reply.outcomes[0].outcome, 1 /* RESTORED */, reply.outcomes[0].error);
    assert.equal(sha(readFileSync(jpg)), original);
    assert.equal(sha(readFileSync(webp)), usersWebp);
  } finally {
    await s.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
