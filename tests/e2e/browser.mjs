// Drives Debian's Chromium, headless, with puppeteer-core, for the browser tests: starts the
// browser with a fresh profile, bundles web/page.mjs with esbuild, opens test pages on the
// server's own origin, and serves a foreign web page from a second local server.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import * as esbuild from "esbuild";
import puppeteer from "puppeteer-core";


const HERE = path.dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = process.env.VOK_CHROMIUM || "/usr/bin/chromium";
// Screenshots and other artefacts of a run; CTest points this into the build tree.
export const ARTIFACT_DIR = process.env.VOK_ARTIFACT_DIR || path.join(os.tmpdir(), "vok-e2e-artifacts");
// A name the browser resolves to 127.0.0.1, standing for a DNS-rebinding attacker's host.
export const REBIND_HOST = "rebind.vok.test";
// The browser libraries the page offers (web/page.mjs).
export const LIBRARIES = ["connect-web", "grpc-web-text"];

const descriptor = readFileSync(process.env.VOK_DESCRIPTOR).toString("base64");

// The machine has no network: without these Chromium keeps trying to reach its services.
const FLAGS = [
  "--no-sandbox", // root in a container
  "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--no-proxy-server", `--host-resolver-rules=MAP ${REBIND_HOST} 127.0.0.1`,
];

export async function launchBrowser() {
  const profile = mkdtempSync(path.join(os.tmpdir(), "vok-chromium-"));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM, headless: true, userDataDir: profile, args: FLAGS,
    });
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    throw new Error(`cannot start ${CHROMIUM} (scripts/setup installs Debian's chromium): ${e.message}`);
  }
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

let bundled;
// web/page.mjs and everything it imports as one script for the page.
export async function pageScript() {
  bundled ??= esbuild.build({
    entryPoints: [path.join(HERE, "web", "page.mjs")],
    bundle: true, format: "iife", platform: "browser", target: "chrome120", write: false,
    logLevel: "silent",
  }).then((r) => r.outputFiles[0].text);
  return bundled;
}

// Opens `url` in a new tab, puts the page script in it and makes its client for `library`,
// calling `baseUrl` (the page's own origin unless given). Returns the page and the response of
// the navigation.
export async function openPage(browser, url, library, { baseUrl, title } = {}) {
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.error(`page error: ${e.message}`));
  const response = await page.goto(url);
  await page.addScriptTag({ content: await pageScript() });
  await page.evaluate((...a) => window.vok.init(...a), library, descriptor, baseUrl ?? new URL(url).origin,
    title ?? `vok-core in a browser: ${library}`);
  return { page, response };
}

// The asynchronous calling convention of road.mjs, carried out by the page's client.
export function pageClient(page) {
  return {
    unary: (method, json) => page.evaluate((m, j) => window.vok.unary(m, j), method, json),
    async stream(method, json) {
      const id = await page.evaluate((m, j) => window.vok.open(m, j), method, json);
      return {
        state: () => page.evaluate((i) => window.vok.state(i), id),
        cancel: () => page.evaluate((i) => window.vok.cancel(i), id),
      };
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACT_DIR, { recursive: true });
  const file = path.join(ARTIFACT_DIR, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// A second local web server on another port: another origin, as any web site the user visits
// would be. It serves one empty HTML page; tests put the page script in it.
export async function foreignSite() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>another site</title><body></body>");
  });
  // Port 0: the system picks one, and it is this server's from the start.
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
