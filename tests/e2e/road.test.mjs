// The road of one image in Node, once per gRPC-web library: connect-node and
// @improbable-eng/grpc-web with its Node HTTP transport (both binary mode). The browser
// libraries run the same road in browser_road.test.mjs.
import { after, before, describe, test } from "node:test";

import { ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import improbable from "@improbable-eng/grpc-web";
import { NodeHttpTransport } from "@improbable-eng/grpc-web-node-http-transport";

import { Service, raw, startServer } from "./harness.mjs";
import { compressSyncCases, dimensions, local, roadOfOneImage } from "./road.mjs";
import { connectClient, improbableClient } from "./rpc_clients.mjs";

const libraries = [
  ["connect-node", (baseUrl) => connectClient({ createClient, ConnectError, service: Service,
    transport: createGrpcWebTransport({ baseUrl, httpVersion: "1.1" }) })],
  ["@improbable-eng/grpc-web + node-http-transport", (baseUrl) => improbableClient({
    grpc: improbable.grpc, service: Service, baseUrl, transport: NodeHttpTransport() })],
];

// In Node an image is "shown" when its bytes arrive with status 200 and decode.
const nodeView = (port) => ({
  async load(url) {
    const r = await raw({ port, path: new URL(url).pathname });
    return r.status === 200 ? { ok: true, ...dimensions(r.body) } : { ok: false };
  },
});

for (const [name, make] of libraries) {
  describe(`road of one image: ${name}`, () => {
    let s;
    before(async () => (s = await startServer()));
    after(async () => s.stop());

    test("include, compress with progress, images, restore, remove, ticks", async () => {
      await roadOfOneImage({ client: local(make(s.baseUrl)), server: s, view: nodeView(s.port) });
    });

    test("CompressSync: success and failure statuses", async () => {
      await compressSyncCases(local(make(s.baseUrl)));
    });
  });
}
