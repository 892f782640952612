#!/usr/bin/env node
// Serves the reference page and forwards the API to vok-core, so that page and API share one
// origin as in the desktop shell (the back end refuses cross-origin preflights by design).
//
//   node examples/web/server.mjs [--backend http://127.0.0.1:8080] [--port 8081]
//
// GET / is the page, GET /app.js its script (app.mjs bundled with esbuild at start-up);
// POST /Service/* (gRPC-web) and GET /image/* go to the back end, streamed as they come.
// --port 0 takes a free port; the first line printed names the address.
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: opt } = parseArgs({ options: {
  backend: { type: "string", default: "http://127.0.0.1:8080" },
  port: { type: "string", default: "8081" },
} });
const backend = new URL(opt.backend);
const page = readFileSync(path.join(here, "index.html"));
const script = (await esbuild.build({
  entryPoints: [path.join(here, "app.mjs")], bundle: true, format: "iife", platform: "browser",
  target: "chrome120", write: false, logLevel: "warning",
})).outputFiles[0].contents;

// Headers that belong to one connection, not to the message.
const HOP = new Set(["connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"]);
const endToEnd = (headers) => Object.fromEntries(Object.entries(headers).filter(([k]) => !HOP.has(k)));

function forward(req, res) {
  const up = http.request({
    host: backend.hostname, port: backend.port, method: req.method, path: req.url, agent: false,
    // The back end answers only its own host names (127.0.0.1, localhost): send its own.
    headers: { ...endToEnd(req.headers), host: backend.host },
  }, (answer) => {
    res.writeHead(answer.statusCode, endToEnd(answer.headers));
    // The headers go on at once: a stream's headers mean something before its first message
    // (CompressProgress sends them once the page is its subscriber).
    res.flushHeaders();
    answer.pipe(res); // each streamed message goes on as it arrives
  });
  up.on("error", (e) => (res.headersSent ? res.destroy() : res.writeHead(502).end(`back end: ${e.message}\n`)));
  res.on("close", () => up.destroy()); // the page cancelled a stream: end it at the back end too
  req.pipe(up);
}

const server = http.createServer((req, res) => {
  const { pathname } = new URL(req.url, "http://page");
  if (pathname.startsWith("/Service/") || pathname.startsWith("/image/")) return forward(req, res);
  if (req.method === "GET" && pathname === "/") {
    return res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(page);
  }
  if (req.method === "GET" && pathname === "/app.js") {
    return res.writeHead(200, { "content-type": "text/javascript; charset=utf-8" }).end(script);
  }
  res.writeHead(404, { "content-type": "text/plain" }).end("not found\n");
});
server.listen(Number(opt.port), "127.0.0.1", () => {
  console.log(`reference page on http://127.0.0.1:${server.address().port}/ (back end ${backend.origin})`);
});
