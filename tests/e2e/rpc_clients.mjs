// One calling convention over the gRPC-web libraries the tests drive, so that one scenario runs
// unchanged on each of them, in Node or inside the browser:
//
//   client.unary(method, json)  -> Promise<{ response } | { error: { code, message } }>
//   client.stream(method, json) -> { messages: [{ at, msg }], end: null | { code, message },
//                                     headers: null | at, cancel() }
//
// `method` is the schema's method name ("Include"), `json` the request in the protobuf JSON
// form (lower camel case names, 64-bit integers as numbers or strings). Messages come back as
// plain objects: local field names, 64-bit integers as numbers, enums as their numbers. `at` is
// performance.now() when the message reached the library's callback, so tests can tell
// messages that arrived as they were sent from messages that were held back. `headers` is the
// moment the reply's headers came (a CompressProgress client holding them is subscribed), or
// "unreported" for a library that does not tell (Google's grpc-web runtime).
//
// Nothing here is generated: the method descriptors each library wants are built from the
// service and message descriptors of the protoc descriptor set (a @bufbuild/protobuf registry).
// This file imports no transport, so it bundles for the browser and runs in Node alike.
import { create, fromBinary, fromJson, toBinary } from "@bufbuild/protobuf";

// Message -> plain object (bigint -> number, no $typeName).
export function plain(value) {
  if (typeof value === "bigint") return Number(value);
  if (Array.isArray(value)) return value.map(plain);
  if (value instanceof Uint8Array) return Array.from(value);
  if (value && typeof value === "object") {
    const out = {};
    for (const [k, v] of Object.entries(value)) if (k !== "$typeName") out[k] = plain(v);
    return out;
  }
  return value;
}

function methodOf(service, name) {
  const m = service.methods.find((x) => x.name === name);
  if (!m) throw new Error(`no method ${name} in service ${service.name}`);
  return m;
}

const request = (m, json) => fromJson(m.input, json ?? {});
const failure = (code, message) => ({ code, message: String(message ?? "") });

// A stream record that the library callbacks fill in.
function record() {
  return { messages: [], end: null, headers: null, cancel: () => {} };
}

// @connectrpc/connect clients (connect-web in the browser, connect-node in Node): `transport` is
// a gRPC-web transport in binary mode.
export function connectClient({ createClient, ConnectError, service, transport }) {
  const client = createClient(service, transport);
  const errorOf = (e) =>
    e instanceof ConnectError ? failure(e.code, e.rawMessage) : failure(2, e?.message ?? e);
  return {
    library: "@connectrpc/connect",
    async unary(name, json) {
      const m = methodOf(service, name);
      try {
        return { response: plain(await client[m.localName](request(m, json))) };
      } catch (e) {
        return { error: errorOf(e) };
      }
    },
    stream(name, json) {
      const m = methodOf(service, name);
      const rec = record();
      const abort = new AbortController();
      rec.cancel = () => abort.abort();
      (async () => {
        try {
          const options = { signal: abort.signal, onHeader: () => (rec.headers ??= performance.now()) };
          for await (const msg of client[m.localName](request(m, json), options)) {
            rec.messages.push({ at: performance.now(), msg: plain(msg) });
          }
          rec.end = failure(0, "");
        } catch (e) {
          rec.end = errorOf(e);
        }
      })();
      return rec;
    },
  };
}

// Google's grpc-web runtime (`grpcWeb` is the module). format "text" is
// application/grpc-web-text over XMLHttpRequest, the mode that streams in browsers; "binary"
// is application/grpc-web+proto.
export function grpcWebClient({ grpcWeb, service, baseUrl, format = "text" }) {
  const client = new grpcWeb.GrpcWebClientBase({ format });
  const descriptors = new Map();
  // The runtime takes the method's whole URL and cuts the descriptor's name off its end.
  const urlOf = (m) => `${baseUrl}/${service.typeName}/${m.name}`;
  const descriptorOf = (m) => {
    if (!descriptors.has(m.name)) {
      const kind = m.methodKind === "unary" ? grpcWeb.MethodType.UNARY : grpcWeb.MethodType.SERVER_STREAMING;
      descriptors.set(m.name, new grpcWeb.MethodDescriptor(
        `/${service.typeName}/${m.name}`, kind, Object, Object,
        (req) => toBinary(m.input, req),
        (bytes) => fromBinary(m.output, bytes),
      ));
    }
    return descriptors.get(m.name);
  };
  return {
    library: `grpc-web (${format})`,
    unary(name, json) {
      const m = methodOf(service, name);
      return new Promise((resolve) => {
        client.rpcCall(urlOf(m), request(m, json), {}, descriptorOf(m), (err, res) =>
          resolve(err ? { error: failure(err.code, err.message) } : { response: plain(res) }),
        );
      });
    },
    stream(name, json) {
      const m = methodOf(service, name);
      const rec = record();
      let status = null;
      const call = client.serverStreaming(urlOf(m), request(m, json), {}, descriptorOf(m));
      // This runtime gives the headers to no callback before the first message arrives.
      rec.headers = "unreported";
      call.on("data", (msg) => rec.messages.push({ at: performance.now(), msg: plain(msg) }));
      call.on("status", (s) => (status = failure(s.code, s.details)));
      call.on("error", (e) => (rec.end ??= failure(e.code, e.message)));
      call.on("end", () => (rec.end ??= status ?? failure(0, "")));
      rec.cancel = () => {
        call.cancel();
        rec.end ??= failure(1, "cancelled");
      };
      return rec;
    },
  };
}

// @improbable-eng/grpc-web (`grpc` is its namespace) with the given transport factory. It wants
// generated message classes: serializeBinary on the request, deserializeBinary on the response
// class; these wrap @bufbuild/protobuf messages.
export function improbableClient({ grpc, service, baseUrl, transport }) {
  const wrap = (schema) =>
    class {
      constructor(msg) {
        this.msg = msg ?? create(schema);
      }
      serializeBinary() {
        return toBinary(schema, this.msg);
      }
      toObject() {
        return plain(this.msg);
      }
      static deserializeBinary(bytes) {
        return new this(fromBinary(schema, bytes));
      }
    };
  const definitions = new Map();
  const definitionOf = (m) => {
    if (!definitions.has(m.name)) {
      definitions.set(m.name, {
        methodName: m.name,
        service: { serviceName: service.typeName },
        requestStream: false,
        responseStream: m.methodKind === "server_streaming",
        requestType: wrap(m.input),
        responseType: wrap(m.output),
      });
    }
    return definitions.get(m.name);
  };
  const invoke = (m, json, onMessage, onEnd, onHeaders = () => {}) => {
    const def = definitionOf(m);
    return grpc.invoke(def, {
      host: baseUrl,
      transport,
      request: new def.requestType(request(m, json)),
      onHeaders: () => onHeaders(),
      onMessage: (res) => onMessage(res.toObject()),
      onEnd: (code, message) => onEnd(failure(code, message)),
    });
  };
  return {
    library: "@improbable-eng/grpc-web",
    unary(name, json) {
      const m = methodOf(service, name);
      return new Promise((resolve) => {
        let response = null;
        invoke(m, json, (msg) => (response = msg), (end) =>
          resolve(end.code === 0 ? { response } : { error: end }),
        );
      });
    },
    stream(name, json) {
      const m = methodOf(service, name);
      const rec = record();
      const call = invoke(m, json, (msg) => rec.messages.push({ at: performance.now(), msg }),
        (end) => (rec.end ??= end), () => (rec.headers ??= performance.now()));
      rec.cancel = () => {
        call.close();
        rec.end ??= failure(1, "cancelled");
      };
      return rec;
    },
  };
}
