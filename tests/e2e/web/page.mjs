// The test page's script, bundled for the browser by esbuild (browser.mjs). It puts `window.vok`
// on the page: the two browser gRPC-web libraries behind the calling convention of
// rpc_clients.mjs, stream records the test reads back, and a small visible log and gallery so
// that a screenshot shows what the page did.
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";
import * as grpcWeb from "grpc-web";

import { connectClient, grpcWebClient } from "../rpc_clients.mjs";

const makers = {
  // @connectrpc/connect-web over fetch, gRPC-web binary (application/grpc-web+proto).
  "connect-web": (service, baseUrl) => connectClient({
    createClient, ConnectError, service,
    transport: createGrpcWebTransport({ baseUrl, useBinaryFormat: true }),
  }),
  // Google's grpc-web runtime over XMLHttpRequest, text mode (application/grpc-web-text).
  "grpc-web-text": (service, baseUrl) => grpcWebClient({ grpcWeb, service, baseUrl, format: "text" }),
};

const streams = [];
let client = null;

function el(tag, text, parent = document.body) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  parent.appendChild(e);
  return e;
}

function note(text) {
  const log = document.getElementById("log");
  el("li", text, log);
  while (log.children.length > 40) log.removeChild(log.firstChild);
}

const short = (v) => {
  const s = JSON.stringify(v);
  return s.length > 160 ? s.slice(0, 157) + "..." : s;
};

window.vok = {
  // Builds the page and the client. `descriptor` is the protoc descriptor set in base64;
  // `baseUrl` the server to call (the page's own origin unless a foreign page names another).
  init(library, descriptor, baseUrl = location.origin, title = "vok-core in a browser") {
    const bytes = Uint8Array.from(atob(descriptor), (c) => c.charCodeAt(0));
    const service = createFileRegistry(fromBinary(FileDescriptorSetSchema, bytes)).getService("Service");
    client = makers[library](service, baseUrl);
    document.head.innerHTML = "<style>body{font:13px sans-serif;margin:16px}"
      + "figure{display:inline-block;margin:8px;text-align:center}figure img{border:1px solid #888}"
      + "#log{font:11px monospace;color:#333}</style>";
    document.body.innerHTML = "";
    el("h2", title);
    el("p", `library: ${client.library} · server: ${baseUrl} · page: ${location.origin}`);
    el("div").id = "gallery";
    el("ol").id = "log";
    return client.library;
  },
  note,
  async unary(method, json) {
    const r = await client.unary(method, json);
    note(`${method} ${short(json)} → ${short(r)}`);
    return r;
  },
  open(method, json) {
    const rec = client.stream(method, json);
    const id = streams.push(rec) - 1;
    note(`${method} ${short(json)} opened as stream ${id}`);
    let end = rec.end;
    Object.defineProperty(rec, "end", {
      get: () => end,
      set: (v) => {
        end = v;
        note(`stream ${id} ${method} ended: ${short(v)}`);
      },
    });
    const push = rec.messages.push.bind(rec.messages);
    rec.messages.push = (m) => {
      note(`stream ${id} ${method}: ${short(m.msg)}`);
      return push(m);
    };
    return id;
  },
  state(id) {
    return { messages: streams[id].messages, end: streams[id].end, headers: streams[id].headers };
  },
  cancel(id) {
    streams[id].cancel();
  },
  // Shows an image as the desktop client does, in an <img> element, and reports whether it
  // loaded and its natural size.
  load(url, caption = url) {
    return new Promise((resolve) => {
      const fig = el("figure", undefined, document.getElementById("gallery"));
      const img = el("img", undefined, fig);
      el("figcaption", caption, fig);
      img.onload = () => resolve({ ok: true, width: img.naturalWidth, height: img.naturalHeight });
      img.onerror = () => resolve({ ok: false });
      img.src = url;
    });
  },
};
