// The reference page of examples/web in headless Chromium, served by the example's own server in
// front of the real back end: the grid fills, a compression shows progress and savings, the
// before/after view loads both pictures, a reload rebuilds the grid from the server (also after
// a restart of the server, once the folder is included again), Restore brings the original back
// on disk, Remove takes the image away. A screenshot goes to the test artefacts.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { launchBrowser, screenshot } from "./browser.mjs";
import { freePort, raw, startServer, tempDir } from "./harness.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const convert = (...args) => execFileSync("convert", args);
const sha = (p) => createHash("sha256").update(readFileSync(p)).digest("hex");
const NAMES = ["a.jpg", "b.jpg", "c.jpg", "d.png"];

let s;
let dir;
let port;
let cacheDir;
let web;
let chromium;
before(async () => {
  assert.ok(existsSync(path.join(ROOT, "examples/node_modules")),
    "examples/node_modules is missing: run ./scripts/setup (it runs npm ci in examples/)");
  dir = tempDir("vok-example-web-");
  for (let i = 0; i < 3; i++) {
    convert("-size", "640x480", "-seed", String(i), "plasma:fractal", "-quality", "97", path.join(dir, NAMES[i]));
  }
  convert("-size", "400x300", "gradient:orange-navy", path.join(dir, "d.png"));
  port = await freePort();
  cacheDir = tempDir("vok-example-web-cache-");
  s = await startServer({ port, cacheDir });
  web = spawn(process.execPath, [path.join(ROOT, "examples/web/server.mjs"), "--backend", s.baseUrl, "--port", "0"],
    { cwd: ROOT, stdio: ["ignore", "pipe", "inherit"] });
  web.url = await new Promise((resolve, reject) => {
    let out = "";
    web.stdout.on("data", (d) => {
      out += d;
      const m = /on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (m) resolve(m[1]);
    });
    web.once("exit", (code) => reject(new Error(`the example server exited (${code}): ${out}`)));
  });
  chromium = await launchBrowser();
});
after(async () => {
  await chromium?.close();
  if (web && web.exitCode === null) {
    const gone = new Promise((r) => web.once("exit", r));
    web.kill();
    await gone;
  }
  await s?.stop();
  for (const d of [dir, cacheDir]) if (d) rmSync(d, { recursive: true, force: true });
});

// Each tile's name, state and state text, in grid order.
const tiles = (page) => page.$$eval(".tile", (ts) => ts.map((t) =>
  [t.querySelector(".name").textContent, t.dataset.state, t.querySelector(".state").textContent]));

let originals;
test("reference page: grid, compression with progress and savings, before/after, restore, remove", async () => {
  originals = Object.fromEntries(NAMES.map((n) => [n, sha(path.join(dir, n))]));
  const page = await chromium.browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.setViewport({ width: 1280, height: 800 });
  try {
    await page.goto(web.url);
    await page.waitForFunction(() => /server alive/.test(document.getElementById("alive").textContent),
      { timeout: 5000 });

    // The grid fills with thumbnails as the images are included.
    await page.type("#folder", dir);
    await page.click("#include button");
    await page.waitForFunction((n) => {
      const imgs = [...document.querySelectorAll(".tile img")];
      return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth > 0);
    }, { timeout: 15000 }, NAMES.length);
    assert.deepEqual(await page.$$eval(".tile .name", (e) => e.map((x) => x.textContent)), NAMES);
    assert.match(await page.$eval("#count", (e) => e.textContent), /^4 new images, 4 in all$/);
    const thumbWidth = await page.$eval(".tile img", (i) => i.naturalWidth);
    assert.ok(thumbWidth > 0 && thumbWidth <= 120, `a thumbnail ${thumbWidth} px wide`);

    // Compress in place: each tile goes through its states, the overall bar to the end.
    await page.click("#compress");
    await page.waitForFunction(() => [...document.querySelectorAll(".tile")]
      .every((t) => t.dataset.state === "done" || t.dataset.state === "failed"), { timeout: 60000 });
    const states = await page.$$eval(".tile", (ts) => ts.map((t) => [t.dataset.state, t.querySelector(".state").textContent]));
    for (const [state, text] of states) {
      assert.equal(state, "done", text);
      assert.match(text, /^-\d+\.\d % · \d/, "each tile shows its saving and new size");
    }
    assert.equal(await page.$eval("#overall", (p) => p.value), 1);
    assert.equal(await page.$eval("#overall-text", (e) => e.textContent), "4/4");
    assert.match(await page.$eval("#total", (e) => e.textContent), /→ .* \(-\d+\.\d %\)$/);
    // Progress: every image had its START before its outcome, outcomes one by one.
    const events = await page.evaluate(() => window.vokEvents);
    const ids = [...new Set(events.map((e) => e.id))];
    assert.equal(ids.length, 4);
    for (const id of ids) {
      assert.deepEqual(events.filter((e) => e.id === id).map((e) => e.status), [0, 1], `events of ${id}`);
    }

    // Before/after of the first photo: both pictures load, the compressed one is smaller.
    await page.click(".tile:first-child");
    await page.waitForFunction(() => ["before", "after"].every((id) => {
      const i = document.getElementById(id);
      return i.src && i.complete && i.naturalWidth > 0;
    }), { timeout: 10000 });
    const view = await page.evaluate(() => ({
      before: document.getElementById("before").src, after: document.getElementById("after").src,
      widths: ["before", "after"].map((id) => document.getElementById(id).naturalWidth),
      caption: document.getElementById("after-cap").textContent,
    }));
    assert.match(view.before, /\/image\/\d+\/original\?v=1$/);
    assert.match(view.after, /\/image\/\d+\/compressed\?v=1$/);
    assert.deepEqual(view.widths, [640, 640]);
    assert.match(view.caption, /^compressed .* \(-\d+\.\d %\)$/);
    const file = await screenshot(page, "example-web.png");
    assert.ok(readFileSync(file).length > 10000, "the screenshot is empty");
    assert.notEqual(sha(path.join(dir, "a.jpg")), originals["a.jpg"], "a.jpg was not compressed in place");

    // A reload rebuilds the grid from the server: the same tiles, states and sizes.
    const shown = await tiles(page);
    await page.reload();
    await page.waitForFunction((n) => document.querySelectorAll(".tile").length === n, { timeout: 10000 }, NAMES.length);
    assert.deepEqual(await tiles(page), shown);
    await page.click(".tile:first-child");

    // Restore the selected image: its original is back on disk, the view follows.
    await page.click("#restore");
    await page.waitForFunction(() => document.querySelector(".tile:first-child").dataset.state === "original",
      { timeout: 10000 });
    assert.equal(sha(path.join(dir, "a.jpg")), originals["a.jpg"]);
    assert.equal(await page.$eval("#after-cap", (e) => e.textContent), "not compressed");
    assert.equal(await page.$eval("#after", (i) => i.hidden && !i.hasAttribute("src")), true,
      "no broken picture in the compressed pane");
    assert.notEqual(sha(path.join(dir, "b.jpg")), originals["b.jpg"], "only the selected image is restored");

    // Restore all (the compressed ones; the restored one keeps its text), then remove the first
    // image: its tile goes, and the server forgets it.
    await page.click("#restore-all");
    await page.waitForFunction(() => [...document.querySelectorAll(".tile")].every((t) => t.dataset.state === "original"),
      { timeout: 10000 });
    for (const n of NAMES) assert.equal(sha(path.join(dir, n)), originals[n], `${n} restored`);
    const firstId = /\/image\/(\d+)\//.exec(view.before)[1];
    await page.click("#remove");
    await page.waitForFunction(() => document.querySelectorAll(".tile").length === 3, { timeout: 5000 });
    assert.equal((await raw({ port: s.port, path: `/image/${firstId}/original` })).status, 404);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("reference page after a restart of the server: the folder included again comes back compressed", async () => {
  const page = await chromium.browser.newPage();
  const errors = [];
  const failedLoads = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("requestfailed", (r) => failedLoads.push(r.url()));
  page.on("response", (r) => r.status() >= 400 && !r.url().endsWith("/favicon.ico") && failedLoads.push(`${r.status()} ${r.url()}`));
  try {
    await page.goto(web.url);
    await page.waitForFunction(() => document.querySelectorAll(".tile").length === 3, { timeout: 10000 });
    await page.click("#compress");
    await page.waitForFunction(() => [...document.querySelectorAll(".tile")].every((t) => t.dataset.state === "done"),
      { timeout: 60000 });
    const shown = await tiles(page);

    await s.stop();
    s = await startServer({ port, cacheDir });
    await page.reload();
    await page.waitForFunction(() => /server alive/.test(document.getElementById("alive").textContent), { timeout: 10000 });
    assert.equal(await page.$$eval(".tile", (t) => t.length), 0, "a new process holds no images until included");
    await page.$eval("#folder", (e, v) => (e.value = v), dir);  // a reload may keep the old text
    await page.click("#include button");
    // All four files come back: the three compressed ones as they were shown, and a.jpg (removed
    // from the earlier process's registry, never compressed since) as an original.
    await page.waitForFunction(() => document.querySelectorAll(".tile").length === 4, { timeout: 10000 });
    const back = await tiles(page);
    assert.deepEqual(back.filter(([n]) => n !== "a.jpg"), shown, "the re-included pictures show compressed, with their sizes");
    assert.equal(back.find(([n]) => n === "a.jpg")?.[1], "original");
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll(".tile").length === 4, { timeout: 10000 });
    assert.deepEqual(await tiles(page), back);

    await page.click("#restore-all");
    await page.waitForFunction(() => [...document.querySelectorAll(".tile")].every((t) => t.dataset.state === "original"),
      { timeout: 10000 });
    const names = (await tiles(page)).map(([n]) => n);
    for (const n of names) assert.equal(sha(path.join(dir, n)), originals[n], `${n} restored after the restart`);
    assert.deepEqual(errors, []);
    assert.deepEqual(failedLoads, [], "no request of the page failed");
  } finally {
    await page.close();
  }
});
