// The service "Service" of proto/rpc.proto for @connectrpc/connect, from the code that
// `npm run gen` makes of the schema (examples/gen/, committed: no build is needed to run the
// examples). Shared by the Node example and the web page.
import { createClient } from "@connectrpc/connect";

import { IdOutcome_Outcome, ImageListing_State, Service } from "./gen/rpc_pb.js";

// A client of every method: client.include({paths}), client.listImages({}), client.compress({ids,
// options}), ... Streams are async iterables; 64-bit integers are bigints.
export const serviceClient = (transport) => createClient(Service, transport);

// The values of CompressProgressResponse.Status.
export const START = 0;
export const SUCCESS = 1;
export const FAILED = 2;
export { IdOutcome_Outcome as Outcome, ImageListing_State as State };

// Every registered image whose path is `folder` or below it, from ListImages.
export async function imagesUnder(client, folder) {
  const out = [];
  for await (const batch of client.listImages({})) {
    for (const img of batch.images) {
      if (img.path === folder || img.path.startsWith(folder.endsWith("/") ? folder : `${folder}/`)) out.push(img);
    }
  }
  return out;
}

// "1.2 MB" for a byte count.
export function bytes(n) {
  n = Number(n);
  if (n < 1000) return `${n} B`;
  const units = ["kB", "MB", "GB"];
  let i = -1;
  do {
    n /= 1000;
    i++;
  } while (n >= 1000 && i < units.length - 1);
  return `${n.toFixed(n < 10 ? 2 : 1)} ${units[i]}`;
}

// "-34.5 %" for the saving of `after` against `before`.
export const saving = (before, after) =>
  Number(before) > 0 ? `${(-100 * (1 - Number(after) / Number(before))).toFixed(1)} %` : "0 %";
