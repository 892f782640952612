// What another web site open in the user's browser can do to the server, tried with a real
// browser: a page from another origin (a second local server on another port), and a page
// reached through a host name that resolves to 127.0.0.1 (DNS rebinding).
import assert from "node:assert/strict";
import { readdirSync, rmSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { create, toBinary } from "@bufbuild/protobuf";

import { Service, frame, msg, startServer, tempDir } from "./harness.mjs";
import { LIBRARIES, REBIND_HOST, foreignSite, launchBrowser, openPage, pageClient, screenshot } from "./browser.mjs";
import { local, makeFolder, until } from "./road.mjs";
import { connectClient } from "./rpc_clients.mjs";
import { ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

let chromium;
let s;
let site;
let folder;
let out;
before(async () => {
  chromium = await launchBrowser();
  s = await startServer();
  site = await foreignSite();
  folder = makeFolder();
  out = tempDir("vok-guard-out-");
});
after(async () => {
  await site?.close();
  // Stopped (and checked) by the last test; here only when that test did not get to it.
  await s?.stop().catch(() => {});
  await chromium?.close();
  for (const d of [folder?.dir, out]) if (d) rmSync(d, { recursive: true, force: true });
});

// A request for every method that would do something visible if it ran.
const attempts = () => ({
  CompressSync: { path: folder.photo, options: { outputDir: out } },
  Include: { paths: [folder.dir] },
  Compress: { ids: [] },
  Restore: { ids: [] },
  Remove: { ids: [] },
  CompressProgress: {},
  SubscribeTick: {},
});

// Waits until the server's request log has a line with `status`, `method` and `path`.
async function logLine(status, method, p) {
  const re = new RegExp(`\\|\\s+${status} \\|.*\\|\\s+${method}\\s+"${p}"`);
  const deadline = performance.now() + 3000;
  while (!re.test(s.output())) {
    if (performance.now() > deadline) assert.fail(`no log line ${status} ${method} ${p} in:\n${s.output().slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Every method through `client` fails, and none did its work: no file written.
async function everyMethodFails(client) {
  for (const [method, json] of Object.entries(attempts())) {
    const streaming = Service.methods.find((m) => m.name === method).methodKind !== "unary";
    if (streaming) {
      const st = await client.stream(method, json);
      const end = (await until(st, (x) => x.end, `${method} refused`, 10000).catch(async (e) => {
        await st.cancel();
        throw e;
      })).end;
      assert.notEqual(end.code, 0, `${method} must fail`);
      assert.deepEqual((await st.state()).messages, [], `${method}: nothing received`);
    } else {
      const r = await client.unary(method, json);
      assert.ok(r.error && r.error.code !== 0, `${method} must fail: ${JSON.stringify(r)}`);
    }
  }
  assert.deepEqual(readdirSync(out), [], "CompressSync wrote nothing");
}

describe("a page from another origin", () => {
  for (const library of LIBRARIES) {
    test(`${library}: no method can be called, the preflight is refused`, async () => {
      const { page } = await openPage(chromium.browser, `${site.origin}/`, library,
        { baseUrl: s.baseUrl, title: "another web site calling vok-core" });
      try {
        await everyMethodFails(pageClient(page));
        for (const method of Object.keys(attempts())) await logLine(404, "OPTIONS", `/Service/${method}`);
        await screenshot(page, `browser-foreign-origin-${library}.png`);
      } finally {
        await page.close();
      }
    });
  }

  test("a request it may send without preflight does not reach the RPC layer", async () => {
    const { page } = await openPage(chromium.browser, `${site.origin}/`, LIBRARIES[0], { baseUrl: s.baseUrl });
    try {
      const body = [...frame(toBinary(msg("CompressSyncRequest"),
        create(msg("CompressSyncRequest"), { path: folder.photo, options: { outputDir: out } })))];
      // no-cors drops the content type the page asks for, so this is a plain POST.
      const type = await page.evaluate(async (url, bytes) => {
        const r = await fetch(url, { method: "POST", mode: "no-cors", body: new Uint8Array(bytes),
          headers: { "content-type": "application/grpc-web+proto", "x-grpc-web": "1" } });
        return r.type;
      }, `${s.baseUrl}/Service/CompressSync`, body);
      assert.equal(type, "opaque");
      await logLine(404, "POST", "/Service/CompressSync");
      assert.deepEqual(readdirSync(out), []);
    } finally {
      await page.close();
    }
  });

  test("it cannot read image bytes, with fetch or through a canvas", async () => {
    // The image exists and the server's own origin reads it.
    const owner = local(connectClient({ createClient, ConnectError, service: Service,
      transport: createGrpcWebTransport({ baseUrl: s.baseUrl, httpVersion: "1.1" }) }));
    const inc = await owner.stream("Include", { paths: [folder.photo] });
    const st = await until(inc, (x) => x.end, "Include");
    assert.deepEqual(st.end, { code: 0, message: "" }, "Include");
    const done = st.messages.at(-1).msg;
    assert.equal(done.images.length, 1, JSON.stringify(done));
    const url = `${s.baseUrl}/image/${done.images[0].id}/original`;
    const { page: own } = await openPage(chromium.browser, `${s.baseUrl}/info`, LIBRARIES[0]);
    try {
      const n = await own.evaluate(async (u) => (await (await fetch(u)).arrayBuffer()).byteLength, url);
      assert.equal(n, folder.photoBytes.length, "same origin reads the bytes");
    } finally {
      await own.close();
    }

    const { page } = await openPage(chromium.browser, `${site.origin}/`, LIBRARIES[0], { baseUrl: s.baseUrl });
    try {
      const got = await page.evaluate(async (u) => {
        const result = {};
        try {
          await fetch(u);
          result.cors = "read";
        } catch (e) {
          result.cors = e.name;
        }
        const opaque = await fetch(u, { mode: "no-cors" });
        result.opaque = { type: opaque.type, status: opaque.status, bytes: (await opaque.arrayBuffer()).byteLength };
        // Showing the picture is allowed; reading its pixels is not.
        const shown = await window.vok.load(u, "another site shows the picture");
        const img = document.querySelector("img");
        const canvas = document.createElement("canvas");
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const ctx = canvas.getContext("2d");
        ctx.drawImage(img, 0, 0);
        try {
          ctx.getImageData(0, 0, 1, 1);
          result.pixels = "read";
        } catch (e) {
          result.pixels = e.name;
        }
        result.shown = shown.ok;
        return result;
      }, url);
      assert.deepEqual(got, { cors: "TypeError", opaque: { type: "opaque", status: 0, bytes: 0 },
        pixels: "SecurityError", shown: true });
    } finally {
      await page.close();
    }
  });
});

describe(`a page reached as http://${REBIND_HOST}:<port> (DNS rebinding)`, () => {
  for (const library of LIBRARIES) {
    test(`${library}: every request names a foreign Host and is refused with 403`, async () => {
      const origin = `http://${REBIND_HOST}:${s.port}`;
      const { page, response } = await openPage(chromium.browser, `${origin}/info`, library);
      try {
        assert.equal(response.status(), 403, "the page itself");
        await logLine(403, "GET", "/info");
        // Same origin as far as the browser knows: no preflight stops these, the Host check does.
        await everyMethodFails(pageClient(page));
        const image = await page.evaluate(async () => (await fetch("/image/1/original")).status);
        assert.equal(image, 403);
        assert.match(s.output(), new RegExp(`host not allowed: ${REBIND_HOST.replaceAll(".", "\\.")}:${s.port}`));
      } finally {
        await page.close();
      }
    });
  }
});

// The server's end is checked in a test, not in the file's `after` hook, where an error is not
// reported by every Node 20 release: SIGTERM ends it with status 0 and no sanitizer report.
test("the server stops cleanly after the guard tests", async () => {
  const server = s;
  s = undefined;
  await server.stop();
});
