// docs/api.md cannot go stale against the code: every error text the code defines — each
// Error::Fixed value and each gRPC status error (Error::Status) with a literal or formatted
// text — must stand in one of the reference's two tables of error texts: the texts a client can
// receive under "## Error texts", the texts that stay inside the server under "## Appendix:
// internal error texts". Every row of both is well formed (one code span of text, where it is
// carried, its cause, what to tell the user). A text in the code missing from both tables fails
// this test. Rows for texts made at run time (an encoder's message, a system error) have no
// counterpart to check. And every method of the service has its section in the reference, with
// an example of its messages as JSON and a TypeScript call.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const DOC = process.env.VOK_API_DOC ?? path.join(ROOT, "docs/api.md");

// A variable part: "<name>" in the reference, "%v" / "%s" in a format of the code.
const HOLE = "\u0000";
const docForm = (text) => text.replace(/<[^<>\s][^<>]*>/g, HOLE);
const codeForm = (fmt) => fmt.replace(/%[vsd]/g, HOLE);

// The names the code gives gRPC status codes (grpc_web.h, service_desc.h).
const STATUS_CODES = { kOK: 0, kCancelled: 1, kUnknown: 2, kInvalidArgument: 3, kDeadlineExceeded: 4, kResourceExhausted: 8, kAborted: 10, kUnimplemented: 12, kInternal: 13, kStatusInternal: 13 };

function sourceFiles(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...sourceFiles(p));
    else if (/\.(cc|h)$/.test(e.name) && !/_test\.cc$|test_support|fake_tools|fixtures|test_util/.test(e.name)) out.push(p);
  }
  return out;
}

// The C++ string literals concatenated at the start of `s` ("a" "b"), unescaped, with the rest.
function literals(s) {
  let text = "";
  let i = 0;
  let any = false;
  for (;;) {
    while (/\s/.test(s[i] ?? "")) i++;
    if (s[i] !== '"') break;
    any = true;
    i++;
    while (s[i] !== '"') {
      if (s[i] === "\\") {
        const c = s[i + 1];
        text += c === "n" ? "\n" : c === "t" ? "\t" : c;
        i += 2;
      } else text += s[i++];
    }
    i++;
  }
  return any ? { text, rest: s.slice(i) } : null;
}

// Every error text defined in the code: { kind, text (code form), where }.
export function codeErrorTexts() {
  const found = [];
  for (const file of sourceFiles(path.join(ROOT, "src"))) {
    const src = readFileSync(file, "utf8");
    const where = path.relative(ROOT, file);
    for (const m of src.matchAll(/Error::Fixed\(/g)) {
      const lit = literals(src.slice(m.index + m[0].length));
      assert.ok(lit, `${where}: Error::Fixed without a literal text`);
      found.push({ kind: "fixed", text: lit.text, where });
    }
    for (const m of src.matchAll(/Error::Status\(\s*([\w:]+)\s*,/g)) {
      const code = STATUS_CODES[m[1]] ?? Number(m[1]);
      assert.ok(Number.isInteger(code), `${where}: a status code this test does not know: ${m[1]}`);
      const after = src.slice(m.index + m[0].length);
      const lit = literals(after);
      if (lit) {
        found.push({ kind: "status", code, text: lit.text, where });
        continue;
      }
      const fmt = /^\s*Sprintf\(/.exec(after);
      const flit = fmt && literals(after.slice(fmt[0].length));
      assert.ok(flit, `${where}: Error::Status with a text this test cannot read`);
      found.push({ kind: "status", code, text: codeForm(flit.text), where });
    }
  }
  return found;
}

export const WIRE_TABLE = "## Error texts";
export const INTERNAL_TABLE = "## Appendix: internal error texts";

// The section of `markdown` under the heading line `heading`, up to the next "## " heading.
function section(markdown, heading) {
  const start = markdown.indexOf(`\n${heading}\n`);
  assert.ok(start >= 0, `docs/api.md has no '${heading}' section`);
  const end = markdown.indexOf("\n## ", start + 1);
  return markdown.slice(start, end < 0 ? undefined : end);
}

// The rows of the error table under `heading`: { text (doc form), carriedBy, cause, tell }.
export function docRows(markdown, heading = WIRE_TABLE) {
  const lines = section(markdown, heading).split("\n").filter((l) => l.startsWith("|"));
  assert.ok(lines.length > 2, `the table under '${heading}' is missing`);
  assert.match(lines[0], /^\| Text \| Carried by \| Cause \| Tell the user \|$/);
  assert.match(lines[1], /^\|(---\|){4}$/);
  return lines.slice(2).map((line) => {
    const cells = line
      .slice(1, -1)
      .split(/(?<!\\)\|/)
      .map((c) => c.trim().replace(/\\\|/g, "|"));
    assert.equal(cells.length, 4, `a row with ${cells.length} cells: ${line}`);
    const m = /^`([^`]+)`$/.exec(cells[0]);
    assert.ok(m, `the text of a row is not one code span: ${line}`);
    assert.match(cells[1], /^(none|call \(\d+\)|(event|sync|outcome)(, (event|sync|outcome))*)$/,
                 `bad 'Carried by': ${line}`);
    assert.ok(cells[2].length > 0 && cells[3].length > 0, `empty cause or advice: ${line}`);
    return { text: docForm(m[1]), raw: m[1], carriedBy: cells[1], cause: cells[2], tell: cells[3] };
  });
}

// Whether the code text `t` stands in the table: the same text, or for the target-size
// searches the text followed by ",<bytes>" (they carry the size reached).
const covered = (rows, t) =>
  rows.some((r) => r.text === t || r.text === `${t},${HOLE}`);

test("every error text of the code is in one of docs/api.md's two tables, each well formed", () => {
  const code = codeErrorTexts();
  // The extraction itself works: known texts of each kind are found.
  const texts = new Set(code.map((c) => c.text));
  for (const t of ["COMPRESS_LARGER", "exif: no IFD1", "grpc: request message missing",
                   `unknown method ${HOLE} for service ${HOLE}`]) {
    assert.ok(texts.has(t), `the extraction missed ${JSON.stringify(t)}`);
  }
  assert.ok(code.length >= 60, `only ${code.length} error texts found in src/`);

  const markdown = readFileSync(DOC, "utf8");
  const wire = docRows(markdown, WIRE_TABLE);
  const internal = docRows(markdown, INTERNAL_TABLE);
  // The wire table holds what a client can see; the appendix what it never sees.
  for (const r of wire) {
    assert.notEqual(r.carriedBy, "none", `an internal text in the table of wire errors: ${JSON.stringify(r.text)}`);
  }
  for (const r of internal) {
    assert.equal(r.carriedBy, "none", `a wire text in the appendix of internal texts: ${JSON.stringify(r.text)}`);
  }
  const rows = [...wire, ...internal];
  const seen = new Set();
  for (const r of rows) {
    assert.ok(!seen.has(r.text), `a text stands twice in the tables: ${JSON.stringify(r.text)}`);
    seen.add(r.text);
  }
  const missing = code.filter((c) => !covered(rows, c.text));
  assert.deepEqual(
    missing.map((c) => `${c.where}: ${JSON.stringify(c.text.replaceAll(HOLE, "<…>"))}`),
    [],
    "error texts of the code missing from docs/api.md's error tables",
  );
  // A status error ends a call with its own code: the table names that code.
  for (const c of code.filter((x) => x.kind === "status")) {
    const row = wire.find((r) => r.text === c.text);
    assert.ok(row, `the status error ${JSON.stringify(c.text)} is not in the table of wire errors`);
    assert.equal(row.carriedBy, `call (${c.code})`, `the gRPC status of ${JSON.stringify(c.text)}`);
  }
});

// The methods of `service Service { ... }` in the schema.
export function serviceMethods(proto) {
  const block = /\bservice\s+Service\s*\{([^}]*)\}/.exec(proto);
  assert.ok(block, "proto/rpc.proto has no 'service Service' block");
  return [...block[1].matchAll(/\brpc\s+(\w+)\s*\(/g)].map((m) => m[1]);
}

// The section of each "### <Method>" heading: its text up to the next heading of level 2 or 3.
export function methodSections(markdown) {
  const out = new Map();
  for (const m of markdown.matchAll(/^### (\w+)\b.*$/gm)) {
    const rest = markdown.slice(m.index + m[0].length);
    const end = rest.search(/^#{2,3} /m);
    out.set(m[1], end < 0 ? rest : rest.slice(0, end));
  }
  return out;
}

// The fenced blocks of language `lang` in `text`.
const fenced = (text, lang) =>
  [...text.matchAll(new RegExp("^```" + lang + "\\n([\\s\\S]*?)^```$", "gm"))].map((m) => m[1]);

// A JSON block holds one value, or one value a line (the messages of a stream).
function parsesAsJson(block) {
  try {
    JSON.parse(block);
    return true;
  } catch {
    return block.split("\n").filter((l) => l.trim() !== "").every((l) => {
      try {
        JSON.parse(l);
        return true;
      } catch {
        return false;
      }
    });
  }
}

test("every method of the service has its section with a JSON example and a TypeScript call", () => {
  const methods = serviceMethods(readFileSync(path.join(ROOT, "proto/rpc.proto"), "utf8"));
  // The extraction itself works: the schema's first and newest methods are found.
  for (const m of ["Compress", "Include", "ListImages"]) assert.ok(methods.includes(m), `the extraction missed ${m}`);

  const sections = methodSections(readFileSync(DOC, "utf8"));
  const problems = [];
  for (const m of methods) {
    const text = sections.get(m);
    if (text === undefined) {
      problems.push(`${m}: no '### ${m}' section`);
      continue;
    }
    const json = fenced(text, "json");
    if (json.length === 0) problems.push(`${m}: no \`\`\`json example`);
    for (const b of json) if (!parsesAsJson(b)) problems.push(`${m}: a JSON example that does not parse:\n${b}`);
    const ts = fenced(text, "ts");
    // connect-es names a method's call in lower camel case: Include → client.include(…).
    const call = `.${m[0].toLowerCase()}${m.slice(1)}(`;
    if (ts.length === 0) problems.push(`${m}: no \`\`\`ts call`);
    else if (!ts.some((b) => b.includes(call))) problems.push(`${m}: its TypeScript example never calls ${call}…)`);
  }
  assert.deepEqual(problems, [], "methods of proto/rpc.proto without their section in docs/api.md");
});

// The examples run from a copy with no build: their schema is the committed output of
// `npm run gen` in examples/, and their words for errors are the table's. Neither may drift.
test("the examples' generated schema is what proto/rpc.proto makes now", () => {
  const plugin = path.join(ROOT, "examples/node_modules/.bin/protoc-gen-es");
  const out = mkdtempSync(path.join(os.tmpdir(), "vok-gen-"));
  try {
    const pkg = JSON.parse(readFileSync(path.join(ROOT, "examples/package.json"), "utf8"));
    // The command of the npm script, run here into a folder of the test's own.
    const args = pkg.scripts.gen.split(/\s+/).slice(1).map((a) =>
      a.replace("./node_modules/.bin/protoc-gen-es", plugin).replace(/^--es_out=gen$/, `--es_out=${out}`)
        .replace(/^(-I|)\.\.\/proto/, `$1${path.join(ROOT, "proto")}`).replace(/^\.\.\/proto\/rpc\.proto$/, path.join(ROOT, "proto/rpc.proto")));
    execFileSync("protoc", args, { cwd: path.join(ROOT, "examples") });
    for (const f of ["rpc_pb.js", "rpc_pb.d.ts"]) {
      assert.equal(readFileSync(path.join(ROOT, "examples/gen", f), "utf8"), readFileSync(path.join(out, f), "utf8"),
        `examples/gen/${f} is stale: run npm run gen in examples/ and commit it`);
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test("the examples tell the user what docs/api.md says, for every text an outcome can carry", async () => {
  const { TELL_THE_USER, tellUser } = await import(path.join(ROOT, "examples/messages.mjs"));
  const want = docRows(readFileSync(DOC, "utf8"))
    .filter((r) => /event|sync|outcome/.test(r.carriedBy))
    .map((r) => [r.raw, /^"([^"]+)"/.exec(r.tell)?.[1] ?? r.tell]);
  assert.deepEqual(TELL_THE_USER, want,
    `examples/messages.mjs differs from the table; its table should be:\n${JSON.stringify(want)}`);
  // Variable parts are filled in; the most specific row wins over the catch-all ones.
  for (const [text, told] of [
    ["FORMAT_NOT_SUPPORTED", "This file is not a JPEG, PNG or GIF picture."],
    ["TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,20480", "Could not reach the target size (smallest: 20480)."],
    ["exit status 1|pngquant: bad", "Compression failed: pngquant: bad."],
    ["exit status 1 (no space left on device)", "The disk is full; the original is unchanged."],
    ["open /p/a.jpg: permission denied", "Cannot read or write /p/a.jpg: permission denied."],
  ]) assert.equal(tellUser(text), told, text);
});
