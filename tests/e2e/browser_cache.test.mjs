// The browser never shows a stale picture. Ids start at 1 in every process and a photo can be
// replaced at its path while the server runs, so the same image URL names other bytes over
// time. Headless Chromium shows /image/1/thumbnail and /image/1/original, the server restarts
// with another folder on the same port and cache directory, the page reloads: the new picture
// shows. A photo replaced on disk while the server runs: its new thumbnail shows after a reload.
// Each picture has its own colour and shape, read back from the page's pixels.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { freePort, raw, startServer, tempDir } from "./harness.mjs";
import { launchBrowser, screenshot } from "./browser.mjs";

let chromium;
before(async () => (chromium = await launchBrowser()));
after(async () => chromium?.close());

const RED = [255, 0, 0];
const BLUE = [0, 0, 255];
const LIME = [0, 255, 0];

function picture(file, w, h, rgb) {
  execFileSync("convert", ["-size", `${w}x${h}`, `xc:rgb(${rgb.join(",")})`, file]);
}

async function include(s, folder) {
  const msgs = [];
  for await (const m of s.client.include({ paths: [folder] })) msgs.push(m);
  return msgs.at(-1).images.map((i) => ({ id: Number(i.id), path: i.path }));
}

// Shows `url` in an <img> of the page (the page's own origin, so a canvas may read it) and
// gives its natural size and the colour of its centre pixel.
function show(page, url) {
  return page.evaluate(async (u) => {
    const img = new Image();
    await new Promise((resolve, reject) => {
      img.onload = resolve;
      img.onerror = () => reject(new Error(`${u} could not be shown`));
      img.src = u;
    });
    document.body.appendChild(img);
    const c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const d = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    return { width: img.naturalWidth, height: img.naturalHeight, rgb: [d[0], d[1], d[2]] };
  }, url);
}

function assertShows(got, { width, height, rgb }, what) {
  assert.deepEqual([got.width, got.height], [width, height], `${what}: size ${JSON.stringify(got)}`);
  for (let i = 0; i < 3; i++) {
    assert.ok(Math.abs(got.rgb[i] - rgb[i]) <= 3, `${what}: colour ${got.rgb} where ${rgb} was expected`);
  }
}

// Reloads the page (the browser's own reload, which may use whatever its cache holds for the
// images) and shows both views of image 1.
async function reloadAndShow(page, base) {
  await page.reload();
  return {
    thumbnail: await show(page, `${base}/image/1/thumbnail`),
    original: await show(page, `${base}/image/1/original`),
  };
}

// Status codes of the replies the server logged for GET `path`.
const statuses = (s, p) =>
  s.output().split("\n").flatMap((l) => {
    const m = new RegExp(`\\|\\s+(\\d{3}) \\|.*GET\\s+"${p}"`).exec(l);
    return m ? [Number(m[1])] : [];
  });

test("image 1 after a restart with another folder, and after its photo is replaced", async () => {
  const port = await freePort();
  const cacheDir = tempDir("vok-cache-");
  const a = tempDir("vok-cache-a-");
  const b = tempDir("vok-cache-b-");
  const scratchDir = tempDir("vok-cache-scratch-");
  let s;
  let page;
  try {
    picture(path.join(a, "pic.png"), 200, 100, RED);
    picture(path.join(b, "pic.png"), 100, 200, BLUE);
    // The second folder's photo is older than the first one's: a client holding the first
    // one's date must not take it for the second one's.
    const hourAgo = new Date(Date.now() - 3600 * 1000);
    utimesSync(path.join(b, "pic.png"), hourAgo, hourAgo);

    s = await startServer({ port, cacheDir });
    const base = s.baseUrl;
    assert.deepEqual(await include(s, a), [{ id: 1, path: path.join(a, "pic.png") }]);
    page = await chromium.browser.newPage();
    await page.goto(`${base}/info`);
    let seen = await reloadAndShow(page, base);
    assertShows(seen.thumbnail, { width: 120, height: 60, rgb: RED }, "first folder, thumbnail");
    assertShows(seen.original, { width: 200, height: 100, rgb: RED }, "first folder, original");
    // Unchanged: the browser asks again and is told its copy is still good.
    seen = await reloadAndShow(page, base);
    assertShows(seen.thumbnail, { width: 120, height: 60, rgb: RED }, "first folder again, thumbnail");
    assert.ok(statuses(s, "/image/1/thumbnail").includes(304), `revalidated: ${statuses(s, "/image/1/thumbnail")}`);

    await s.stop();
    s = await startServer({ port, cacheDir });
    assert.deepEqual(await include(s, b), [{ id: 1, path: path.join(b, "pic.png") }]);
    seen = await reloadAndShow(page, base);
    await screenshot(page, "browser-cache-restart.png");
    assertShows(seen.thumbnail, { width: 60, height: 120, rgb: BLUE }, "after the restart, thumbnail");
    assertShows(seen.original, { width: 100, height: 200, rgb: BLUE }, "after the restart, original");

    // Another program replaces the photo at its path while the server runs: once by writing
    // over it, once by renaming a new file onto it with the old dates put back.
    const photo = path.join(b, "pic.png");
    const scratch = path.join(scratchDir, "pic.png");
    picture(scratch, 150, 150, LIME);
    writeFileSync(photo, readFileSync(scratch));
    seen = await reloadAndShow(page, base);
    assertShows(seen.thumbnail, { width: 120, height: 120, rgb: LIME }, "written over, thumbnail");
    assertShows(seen.original, { width: 150, height: 150, rgb: LIME }, "written over, original");

    picture(scratch, 90, 60, RED);
    execFileSync("touch", ["-r", photo, scratch]); // the very same times, to the nanosecond
    execFileSync("mv", [scratch, photo]);
    seen = await reloadAndShow(page, base);
    await screenshot(page, "browser-cache-replaced.png");
    assertShows(seen.thumbnail, { width: 90, height: 60, rgb: RED }, "replaced, thumbnail");
    assertShows(seen.original, { width: 90, height: 60, rgb: RED }, "replaced, original");
  } finally {
    await page?.close();
    await s?.stop();
    for (const d of [cacheDir, a, b, scratchDir]) rmSync(d, { recursive: true, force: true });
  }
});

// A tag given by one process never matches in the next, even for the very same file under the
// same id; the reply says not to reuse it without asking, and its dates are consistent.
test("an entity tag of an earlier process does not match", async () => {
  const port = await freePort();
  const cacheDir = tempDir("vok-cache-");
  const dir = tempDir("vok-cache-same-");
  let s;
  try {
    picture(path.join(dir, "pic.png"), 40, 30, BLUE);
    const tags = [];
    for (let round = 0; round < 2; round++) {
      s = await startServer({ port, cacheDir });
      await include(s, dir);
      for (const type of ["original", "thumbnail"]) {
        const r = await raw({ port, path: `/image/1/${type}` });
        assert.equal(r.status, 200);
        assert.equal(r.headers["cache-control"], "no-cache");
        assert.match(r.headers.etag, /^"[0-9a-f]{16}(-[0-9a-f]+){5}"$/);
        assert.ok(Date.parse(r.headers["last-modified"]) <= Date.parse(r.headers.date), "Last-Modified not after Date");
        const again = await raw({ port, path: `/image/1/${type}`, headers: { "if-none-match": r.headers.etag } });
        assert.equal(again.status, 304, `${type} revalidated with its own tag`);
        assert.equal(again.headers.etag, r.headers.etag);
        if (round === 1) {
          const old = tags.find((t) => t.type === type).etag;
          assert.notEqual(r.headers.etag, old, `${type}: a new process, a new tag`);
          const stale = await raw({ port, path: `/image/1/${type}`, headers: { "if-none-match": old } });
          assert.equal(stale.status, 200, `${type}: the earlier process's tag gets the bytes`);
        }
        tags.push({ type, etag: r.headers.etag });
      }
      await s.stop();
      s = undefined;
    }
  } finally {
    await s?.stop();
    for (const d of [cacheDir, dir]) rmSync(d, { recursive: true, force: true });
  }
});
