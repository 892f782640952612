// The service "Service" of proto/rpc.proto for @connectrpc/connect, without generated code: the
// messages are read at run time from the descriptor set protoc writes when the server is built
// (build/proto/gen/rpc.desc). Shared by the Node example and the web page (which gets the
// descriptor bundled in).
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { createClient } from "@connectrpc/connect";

// A client of every method: client.include({paths}), client.compress({ids, options}), ...
// Streams are async iterables; 64-bit integers are bigints.
export function serviceClient(descriptorBytes, transport) {
  const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, descriptorBytes));
  return createClient(registry.getService("Service"), transport);
}

// The values of CompressProgressResponse.Status.
export const START = 0;
export const SUCCESS = 1;
export const FAILED = 2;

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
