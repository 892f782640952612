// Starts the real server binary on a port of its own and gives tests a gRPC-web client and raw HTTP.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

export const SERVER_BIN = mustEnv("VOK_SERVER_BIN");
export const TOOL_DIR = process.env.VOK_TEST_BINDIR ?? "";

// Messages and the service are read at run time from the descriptor set protoc made of rpc.proto.
export const registry = createFileRegistry(
  fromBinary(FileDescriptorSetSchema, readFileSync(mustEnv("VOK_DESCRIPTOR"))),
);
export const Service = registry.getService("Service");
export const msg = (name) => registry.getMessage(name);

function mustEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`environment variable ${name} is not set (run the tests through ctest)`);
  return v;
}

// A port that was free a moment ago (for a listener of the test's own; the server itself is
// started on port 0, see startServer).
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer (sanitizer builds)
// in a server's standard error, or null.
const SANITIZER_REPORT = /ERROR: (?:Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer/;
export function sanitizerReport(stderr) {
  return SANITIZER_REPORT.test(stderr) ? stderr : null;
}

export function tempDir(prefix = "vok-e2e-") {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs the binary to its end (for flag and start-up failures).
export function runToExit(args, { env = {}, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(SERVER_BIN, args, { env: { ...process.env, ...env } });
    let stdout = "";
    let stderr = "";
    p.stdout.on("data", (d) => (stdout += d));
    p.stderr.on("data", (d) => (stderr += d));
    const t = setTimeout(() => {
      p.kill("SIGKILL");
      reject(new Error(`server did not exit: ${stdout}${stderr}`));
    }, timeoutMs);
    p.on("close", (code) => {
      clearTimeout(t);
      if (sanitizerReport(stderr)) reject(new Error(`sanitizer report from the server:\n${stderr}`));
      else resolve({ code, stdout, stderr });
    });
  });
}

// The port a server started with -port 0 printed in its start-up line ("port=N", printed once
// the listener is bound), or null while the line has not come.
export function boundPort(stdout) {
  const m = /\] port=(\d+)\s*$/m.exec(stdout);
  return m ? Number(m[1]) : null;
}

// Whether process `pid` holds the socket listening on 127.0.0.1:`port` (its inode in
// /proc/net/tcp among the process's descriptors): the answer on that port comes from that
// process, not from another server that had the port.
export function listensOn(pid, port) {
  const hex = "0100007F:" + port.toString(16).toUpperCase().padStart(4, "0");
  let inode = null;
  for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f[1] === hex && f[3] === "0A") inode = f[9];
  }
  if (inode === null) return false;
  try {
    return readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`;
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

// Starts a server; resolves once GET /info answers from it.
// `nofile`: the server's descriptor limit (the shell sets it and then becomes the server).
// `port`: without one the server is started on port 0 and the port is read from its start-up
// line, so no other process can take it in between. A port given is checked to be held by this
// server before it counts as started.
// `cacheDir` defaults to a fresh one; a cache directory given is the caller's to remove.
export async function startServer({ args = [], env = {}, binDir = TOOL_DIR, cwd, nofile, port, cacheDir } = {}) {
  const fixedPort = port !== undefined;
  const ownCache = cacheDir === undefined;
  cacheDir ??= tempDir("vok-cache-");
  const argv = ["-port", String(fixedPort ? port : 0), "-binDir", binDir, "-cacheDir", cacheDir, ...args];
  const proc = nofile
    ? spawn("/bin/sh", ["-c", `ulimit -n ${nofile} && exec "$0" "$@"`, SERVER_BIN, ...argv],
        { env: { ...process.env, ...env }, cwd })
    : spawn(SERVER_BIN, argv, { env: { ...process.env, ...env }, cwd });
  let stdout = "";
  let stderr = "";
  proc.stdout.on("data", (d) => (stdout += d));
  proc.stderr.on("data", (d) => (stderr += d));
  const deadline = performance.now() + 10000;
  for (;;) {
    if (proc.exitCode !== null || proc.signalCode !== null) {
      throw new Error(`server exited (${proc.exitCode}, ${proc.signalCode}): ${stdout}${stderr}`);
    }
    if (!fixedPort) port = boundPort(stdout);
    if (port !== null && listensOn(proc.pid, port)) {
      try {
        const r = await raw({ port, path: "/info" });
        if (r.status === 200) break;
      } catch {
        // not accepting yet
      }
    }
    if (performance.now() > deadline) throw new Error(`server did not start: ${stdout}${stderr}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  const baseUrl = `http://127.0.0.1:${port}`;
  const transport = createGrpcWebTransport({ baseUrl, httpVersion: "1.1" });
  return {
    port,
    proc,
    cacheDir,
    baseUrl,
    client: createClient(Service, transport),
    output: () => stdout,
    errors: () => stderr,
    threads: () => Number(/Threads:\s+(\d+)/.exec(readFileSync(`/proc/${proc.pid}/status`, "utf8"))[1]),
    // Ends the server with SIGTERM, as the application does, and fails when it does not exit
    // with status 0 within 20 s (a sanitizer build checks for leaks first) or left a sanitizer
    // report on standard error.
    async stop() {
      const closed = new Promise((r) =>
        proc.exitCode !== null || proc.signalCode !== null ? r() : proc.once("close", r),
      );
      const ended = proc.exitCode !== null || proc.signalCode !== null;
      if (!ended) proc.kill("SIGTERM");
      const timer = setTimeout(() => proc.kill("SIGKILL"), 20000);
      await closed;
      clearTimeout(timer);
      if (ownCache) rmSync(cacheDir, { recursive: true, force: true });
      if (sanitizerReport(stderr)) throw new Error(`sanitizer report from the server:\n${stderr}`);
      if (ended) throw new Error(`server ended early (status ${proc.exitCode}, ${proc.signalCode}): ${stdout}${stderr}`);
      if (proc.exitCode !== 0) {
        throw new Error(`server did not stop cleanly on SIGTERM (status ${proc.exitCode}, ${proc.signalCode}): ${stderr}`);
      }
    },
  };
}

// One plain HTTP/1.1 request on its own connection. A body goes with its Content-Length unless
// `chunked` asks for chunked transfer.
export function raw({ port, method = "GET", path: p = "/", headers = {}, body, chunked = false }) {
  if (body !== undefined && !chunked) headers = { ...headers, "content-length": Buffer.byteLength(body) };
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, method, path: p, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }),
        );
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export function frame(payload, flags = 0) {
  const b = Buffer.alloc(5 + payload.length);
  b[0] = flags;
  b.writeUInt32BE(payload.length, 1);
  Buffer.from(payload).copy(b, 5);
  return b;
}

// Splits a binary gRPC-web response body into its messages and its trailers.
export function parseFrames(body) {
  const messages = [];
  let trailers = null;
  let pos = 0;
  while (pos + 5 <= body.length) {
    const flags = body[pos];
    const len = body.readUInt32BE(pos + 1);
    const payload = body.subarray(pos + 5, pos + 5 + len);
    pos += 5 + len;
    if (flags & 0x80) {
      trailers = {};
      for (const line of payload.toString("latin1").split("\r\n")) {
        const i = line.indexOf(":");
        if (i > 0) trailers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
      }
    } else {
      messages.push(payload);
    }
  }
  return { messages, trailers, rest: body.length - pos };
}

// Decodes a text-mode body made of one or more padded base64 chunks.
export function decodeTextBody(text) {
  const parts = text.toString().match(/[^=]+=*/g) ?? [];
  return Buffer.concat(parts.map((p) => Buffer.from(p, "base64")));
}

export const grpcHeaders = (mode = "application/grpc-web+proto") => ({
  "content-type": mode,
  "x-grpc-web": "1",
});

// Compresses `ids` with `options` and waits for the outcome of each: subscribes to
// CompressProgress first (and waits for its headers, so no event is missed), then calls
// Compress. Returns id -> the SUCCESS or FAILED message; fails after `timeoutMs`.
export async function compressAndWait(client, ids, options = {}, { timeoutMs = 60000 } = {}) {
  const progress = [];
  const abort = new AbortController();
  let headers;
  const subscribed = new Promise((r) => (headers = r));
  const stream = (async () => {
    try {
      for await (const m of client.compressProgress({}, { signal: abort.signal, onHeader: headers })) progress.push(m);
    } catch {
      // ended by the abort below
    }
  })();
  try {
    await Promise.race([subscribed, stream.then(() => { throw new Error("progress stream ended before its headers"); })]);
    await client.compress({ ids, options });
    const want = new Set(ids.map(String));
    const deadline = performance.now() + timeoutMs;
    for (;;) {
      const outcome = new Map(progress.filter((m) => m.status !== 0 && want.has(String(m.id))).map((m) => [m.id, m]));
      if (outcome.size >= want.size) return outcome;
      if (performance.now() > deadline) throw new Error(`compression of ${ids.length} images did not finish in ${timeoutMs} ms`);
      await new Promise((r) => setTimeout(r, 20));
    }
  } finally {
    abort.abort();
    await stream;
  }
}
