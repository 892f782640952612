// The desktop client's road in a real browser engine: headless Chromium opens a page on the
// server's own origin and calls the server with each browser gRPC-web library, shows the images
// in <img> elements and loads them a second time from its cache.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startServer } from "./harness.mjs";
import { LIBRARIES, launchBrowser, openPage, pageClient, screenshot } from "./browser.mjs";
import { checkTicks, compressSyncCases, roadOfOneImage, until } from "./road.mjs";

// The request and response content types each library must use on the wire.
const WIRE = {
  "connect-web": { request: "application/grpc-web+proto", response: "application/grpc-web+proto" },
  "grpc-web-text": { request: "application/grpc-web-text", response: "application/grpc-web-text+proto" },
};

let chromium;
before(async () => (chromium = await launchBrowser()));
after(async () => chromium?.close());

// Records the content types of every RPC request the page makes and of the answers.
function watchWire(page) {
  const seen = [];
  page.on("response", (r) => {
    const req = r.request();
    if (!new URL(req.url()).pathname.startsWith("/Service/")) return;
    seen.push({ path: new URL(req.url()).pathname, request: req.headers()["content-type"],
      response: r.headers()["content-type"], status: r.status() });
  });
  return seen;
}

function checkWire(seen, library, methods) {
  for (const m of methods) assert.ok(seen.some((w) => w.path === `/Service/${m}`), `${m} went over the wire`);
  for (const w of seen) {
    assert.deepEqual(w, { path: w.path, ...WIRE[library], status: 200 }, `${library} ${w.path}`);
  }
}

// GET lines of the server's request log for `path` with `status`.
const logged = (s, status, path) =>
  s.output().split("\n").filter((l) => new RegExp(`\\|\\s+${status} \\|.*GET\\s+"${path}"`).test(l)).length;

for (const library of LIBRARIES) {
  describe(`browser, ${library}`, () => {
    let s;
    before(async () => (s = await startServer()));
    after(async () => s.stop());

    test("SubscribeTick: one tick a second, each as it is sent", async () => {
      const { page } = await openPage(chromium.browser, `${s.baseUrl}/info`, library);
      try {
        const seen = watchWire(page);
        const ticks = await pageClient(page).stream("SubscribeTick", {});
        const st = await until(ticks, (x) => x.messages.length >= 4, "four ticks", 8000);
        await ticks.cancel();
        checkTicks(st.messages);
        checkWire(seen, library, ["SubscribeTick"]);
      } finally {
        await page.close();
      }
    });

    test("CompressSync: success and failure statuses", async () => {
      const { page } = await openPage(chromium.browser, `${s.baseUrl}/info`, library);
      try {
        const seen = watchWire(page);
        await compressSyncCases(pageClient(page));
        checkWire(seen, library, ["CompressSync"]);
      } finally {
        await page.close();
      }
    });

    test("the road of one image, its <img> views and a second load from the cache", async () => {
      const { page } = await openPage(chromium.browser, `${s.baseUrl}/info`, library);
      try {
        const seen = watchWire(page);
        const view = {
          load: (url) => page.evaluate((u) => window.vok.load(u, new URL(u).pathname), url),
          afterImages: async (urls) => {
            await screenshot(page, `browser-road-${library}.png`);
            await secondLoad(urls);
          },
        };
        // A fresh tab shows the three images again: nothing may be sent twice with status 200.
        const secondLoad = async (urls) => {
          const { page: again } = await openPage(chromium.browser, `${s.baseUrl}/info`, library);
          try {
            const answers = [];
            again.on("response", (r) => answers.push(r));
            for (const [type, url] of Object.entries(urls)) {
              const shown = await again.evaluate((u) => window.vok.load(u), url);
              assert.equal(shown.ok, true, `${type} shown again`);
              const path = new URL(url).pathname;
              assert.equal(logged(s, 200, path), 1, `${type} sent once with its bytes`);
              for (const r of answers.filter((a) => a.url() === url)) {
                assert.ok(r.fromCache() || r.status() === 304, `${type}: ${r.status()} not from cache`);
              }
            }
          } finally {
            await again.close();
          }
        };
        await roadOfOneImage({ client: pageClient(page), server: s, view });
        checkWire(seen, library, ["CompressProgress", "SubscribeTick", "Include", "Compress", "Restore", "Remove"]);
      } finally {
        await page.close();
      }
    });
  });
}
