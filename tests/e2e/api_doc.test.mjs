// docs/api.md cannot go stale against the code: every error text the code defines — each
// Error::Fixed value and each gRPC status error (Error::Status) with a literal or formatted
// text — must stand in the reference's table of error texts, and every row of that table must
// be well formed (one code span of text, where it is carried, its cause, what to tell the user).
// A text in the code missing from the table fails this test. Rows for texts made at run time
// (an encoder's message, a system error) have no counterpart to check.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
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

// The rows of the table under "## Error texts": { text (doc form), carriedBy, cause, tell }.
export function docRows(markdown) {
  const start = markdown.indexOf("\n## Error texts\n");
  assert.ok(start >= 0, "docs/api.md has no '## Error texts' section");
  const end = markdown.indexOf("\n## ", start + 1);
  const section = markdown.slice(start, end < 0 ? undefined : end);
  const lines = section.split("\n").filter((l) => l.startsWith("|"));
  assert.ok(lines.length > 2, "the error table is missing");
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
    assert.match(cells[1], /^(none|event|sync|event, sync|call \(\d+\))$/, `bad 'Carried by': ${line}`);
    assert.ok(cells[2].length > 0 && cells[3].length > 0, `empty cause or advice: ${line}`);
    return { text: docForm(m[1]), carriedBy: cells[1], cause: cells[2], tell: cells[3] };
  });
}

// Whether the code text `t` stands in the table: the same text, or for the target-size
// searches the text followed by ",<bytes>" (they carry the size reached).
const covered = (rows, t) =>
  rows.some((r) => r.text === t || r.text === `${t},${HOLE}`);

test("every error text of the code is in docs/api.md's table, and the table is well formed", () => {
  const code = codeErrorTexts();
  // The extraction itself works: known texts of each kind are found.
  const texts = new Set(code.map((c) => c.text));
  for (const t of ["COMPRESS_LARGER", "exif: no IFD1", "grpc: request message missing",
                   `unknown method ${HOLE} for service ${HOLE}`]) {
    assert.ok(texts.has(t), `the extraction missed ${JSON.stringify(t)}`);
  }
  assert.ok(code.length >= 60, `only ${code.length} error texts found in src/`);

  const rows = docRows(readFileSync(DOC, "utf8"));
  const seen = new Set();
  for (const r of rows) {
    assert.ok(!seen.has(r.text), `a text stands twice in the table: ${JSON.stringify(r.text)}`);
    seen.add(r.text);
  }
  const missing = code.filter((c) => !covered(rows, c.text));
  assert.deepEqual(
    missing.map((c) => `${c.where}: ${JSON.stringify(c.text.replaceAll(HOLE, "<…>"))}`),
    [],
    "error texts of the code missing from docs/api.md's error table",
  );
  // A status error ends a call with its own code: the table names that code.
  for (const c of code.filter((x) => x.kind === "status")) {
    const row = rows.find((r) => r.text === c.text);
    assert.equal(row.carriedBy, `call (${c.code})`, `the gRPC status of ${JSON.stringify(c.text)}`);
  }
});
