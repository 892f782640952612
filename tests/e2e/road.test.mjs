// The road of one image and CompressSync in Node with @improbable-eng/grpc-web and its Node HTTP
// transport (binary mode). connect-node walks the same contract in tasks.test.mjs and
// compress_sync.test.mjs; the browser libraries run these scenarios in browser_road.test.mjs.
import { after, before, describe, test } from "node:test";

import improbable from "@improbable-eng/grpc-web";
import { NodeHttpTransport } from "@improbable-eng/grpc-web-node-http-transport";

import { Service, raw, startServer } from "./harness.mjs";
import { compressSyncCases, dimensions, local, roadOfOneImage } from "./road.mjs";
import { improbableClient } from "./rpc_clients.mjs";

const libraries = [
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
