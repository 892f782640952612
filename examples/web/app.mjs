// The reference page's script: rebuild the grid from the server on load, include a folder, show
// the thumbnails, compress with per-image progress and savings, compare before and after,
// restore and remove. Bundled by server.mjs with esbuild; the schema is the generated code in
// ../gen (npm run gen). The page and the API share one origin (server.mjs forwards /Service/*
// and /image/*).
import { createGrpcWebTransport } from "@connectrpc/connect-web";

import { tellUser } from "../messages.mjs";
import { FAILED, Outcome, START, SUCCESS, State, bytes, saving, serviceClient } from "../rpc.mjs";

const client = serviceClient(createGrpcWebTransport({ baseUrl: location.origin }));
const $ = (id) => document.getElementById(id);
const images = new Map(); // String(id) -> { info, tile, compressed, size, version }
let selected = null;
let batch = { total: 0, done: 0 };
window.vokEvents = []; // every progress event, for the tests: { id, status, at }

// The picture behind a URL changes on compress and restore: the version makes the browser fetch it.
const imageUrl = (img, type) => `/image/${img.info.id}/${type}?v=${img.version}`;

function setState(img, state, text, progress) {
  img.tile.dataset.state = state;
  img.tile.querySelector(".state").textContent = text;
  const bar = img.tile.querySelector("progress");
  if (progress === null) bar.removeAttribute("value"); // running: an indeterminate bar
  else bar.value = progress;
}

const showDone = (img) =>
  setState(img, "done", `${saving(img.info.originalSize, img.size)} · ${bytes(img.size)}`, 1);
const showFailed = (img, error) => setState(img, "failed", tellUser(error), 0);

// A tile for an image of an Include reply or of a listing (whose state it shows as it is).
function addTile(info) {
  if (images.has(String(info.id))) return;
  const tile = document.createElement("div");
  tile.className = "tile";
  tile.innerHTML = `<img alt=""><div class="name"></div><progress max="1" value="0"></progress><div class="state"></div><div class="score"></div>`;
  const img = { info, tile, compressed: false, size: 0n, version: 0 };
  tile.querySelector("img").src = imageUrl(img, "thumbnail");
  tile.querySelector(".name").textContent = tile.title = info.path.split("/").pop();
  tile.onclick = () => select(img);
  images.set(String(info.id), img);
  $("grid").append(tile);
  // An Include reply has no state: a picture it brings back compressed (after a restart of the
  // server) has its compressed size.
  switch (info.state ?? (info.compressedSize > 0n ? State.COMPRESSED : State.INCLUDED)) {
    case State.COMPRESSED:
      Object.assign(img, { compressed: true, size: info.compressedSize });
      showDone(img);
      break;
    case State.QUEUED:
      setState(img, "waiting", "waiting…", 0);
      break;
    case State.COMPRESSING:
      setState(img, "compressing", "compressing…", null);
      break;
    case State.FAILED:
      showFailed(img, info.error);
      break;
    default:
      setState(img, "original", bytes(info.originalSize), 0);
  }
}

function select(img) {
  selected?.tile.classList.remove("selected");
  selected = img;
  img?.tile.classList.add("selected");
  $("detail-name").textContent = img ? img.info.path : "Click a picture to compare";
  $("before").src = img ? imageUrl(img, "original") : "";
  $("before-cap").textContent = img ? `original ${bytes(img.info.originalSize)}` : "original";
  // No compressed picture: no request at all (an empty or stale address shows a broken image).
  if (img?.compressed) $("after").src = imageUrl(img, "compressed");
  else $("after").removeAttribute("src");
  $("after").hidden = !img?.compressed;
  $("after-cap").textContent = img?.compressed
    ? `compressed ${bytes(img.size)} (${saving(img.info.originalSize, img.size)})` : "not compressed";
}

function showTotal() {
  let before = 0n;
  let after = 0n;
  for (const img of images.values()) {
    before += img.info.originalSize;
    after += img.compressed ? img.size : img.info.originalSize;
  }
  $("total").textContent = images.size ? `${bytes(before)} → ${bytes(after)} (${saving(before, after)})` : "";
}

// Events of every image; one stream, opened at start-up (the server keeps no events for later).
// The stream's reply headers come once it is the subscriber; a compression waits for them.
let subscribed;
const progressReady = new Promise((r) => (subscribed = r));
async function followProgress() {
  for await (const e of client.compressProgress({}, { onHeader: () => subscribed() })) {
    window.vokEvents.push({ id: String(e.id), status: e.status, at: performance.now() });
    const img = images.get(String(e.id));
    if (!img) continue;
    if (e.status === START) {
      setState(img, "compressing", "compressing…", null);
      continue;
    }
    if (e.status === SUCCESS) {
      Object.assign(img, { compressed: true, size: e.compressedSize, version: img.version + 1 });
      showDone(img);
      // The result's perceptual score (absent for pictures under 8x8 pixels); a listing after a
      // reload does not carry it, so it has a line of its own.
      img.tile.querySelector(".score").textContent = e.score === undefined ? ""
        : `score ${e.score.toFixed(1)}${e.scoreResized ? " (resized)" : ""}`;
    } else if (e.status === FAILED) {
      showFailed(img, e.error);
    }
    batch.done++;
    $("overall").value = batch.done / Math.max(batch.total, 1);
    $("overall-text").textContent = `${batch.done}/${batch.total}`;
    showTotal();
    if (img === selected) select(img);
  }
}

async function followTicks() {
  for await (const t of client.subscribeTick({})) {
    $("alive").textContent = `server alive · ${new Date(Number(t.timestamp) * 1000).toLocaleTimeString()}`;
  }
}

$("include").onsubmit = async (ev) => {
  ev.preventDefault();
  for await (const m of client.include({ paths: [$("folder").value] })) {
    if (!m.done) {
      $("count").textContent = `${m.included} files found… ${m.sampleName}`;
      continue;
    }
    for (const info of m.images) addTile(info);
    $("count").textContent = `${m.images.length} new images, ${images.size} in all`;
    // "Nothing new" and "no such folder" differ: say which path could not be walked, and why.
    $("message").textContent = m.unwalked.map((u) => `cannot include ${u.path}: ${u.reason}`).join("; ");
  }
  showTotal();
};

// After a reload (or in a second window) the grid comes back from the server: every image it
// holds, with its state. Events that arrive meanwhile state each image outright, so applying
// them on top of the listing is safe.
async function rebuildGrid() {
  for await (const batch of client.listImages({})) {
    for (const info of batch.images) addTile(info);
  }
  if (images.size > 0) $("count").textContent = `${images.size} in all`;
  showTotal();
}

async function compress(options) {
  const ids = [...images.values()].filter((img) => !img.compressed).map((img) => img.info.id);
  if (ids.length === 0) return ($("message").textContent = "everything is compressed: restore first");
  $("message").textContent = "";
  batch = { total: ids.length, done: 0 };
  $("overall").value = 0;
  $("overall-text").textContent = `0/${ids.length}`;
  for (const id of ids) setState(images.get(String(id)), "waiting", "waiting…", 0);
  await progressReady;
  await client.compress({ ids, options });
}
// The floor, when set, holds for every compression of the page: a result scoring below it is
// not kept (QUALITY_BELOW_FLOOR).
const floor = () => ({ scoreFloor: Number($("floor").value) || 0 });
$("compress").onclick = () => compress({ ...floor() });
$("toscore").onclick = () => compress({ targetScore: Number($("score").value), ...floor() });
$("webp").onclick = () => compress({ format: "webp_lossy", ...floor() });
$("tosize").onclick = () => compress({ targetSize: BigInt(Math.round(Number($("target").value) * 1000)), ...floor() });

// Restore answers each id's outcome: the tile follows what the server says, nothing else.
async function restore(list) {
  const chosen = list.filter((img) => img.compressed);
  if (chosen.length === 0) return ($("message").textContent = "nothing to restore: not compressed");
  $("message").textContent = "";
  const reply = await client.restore({ ids: chosen.map((img) => img.info.id) });
  for (const o of reply.outcomes) {
    const img = images.get(String(o.id));
    if (!img) continue;
    if (o.outcome === Outcome.RESTORED || o.outcome === Outcome.NOT_COMPRESSED) {
      Object.assign(img, { compressed: false, size: 0n, version: img.version + 1 });
      const text = o.outcome === Outcome.RESTORED ? "restored · " : "";
      img.tile.querySelector(".score").textContent = "";
      setState(img, "original", `${text}${bytes(img.info.originalSize)}`, 0);
      img.tile.querySelector("img").src = imageUrl(img, "thumbnail");
    } else if (o.outcome === Outcome.UNKNOWN_ID) {
      setState(img, "failed", "The server no longer knows this picture: include its folder again.", 0);
    } else {
      setState(img, "failed", `Not restored: ${tellUser(o.error)}`, 0);
    }
  }
  showTotal();
  if (selected && chosen.includes(selected)) select(selected);
}
$("restore").onclick = () => selected && restore([selected]);
$("restore-all").onclick = () => restore([...images.values()]);
$("remove").onclick = async () => {
  if (!selected) return;
  await client.remove({ ids: [selected.info.id] });
  images.delete(String(selected.info.id));
  selected.tile.remove();
  select(null);
  showTotal();
};

const lost = (what) => (e) => ($("message").textContent = `${what} ended: ${e.message}`);
rebuildGrid().catch(lost("the listing"));
followProgress().catch(lost("the progress stream"));
followTicks().catch(lost("the tick stream"));
