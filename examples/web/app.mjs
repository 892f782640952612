// The reference page's script: include a folder, show the thumbnails, compress with per-image
// progress and savings, compare before and after, restore and remove. Bundled by server.mjs
// with esbuild; DESCRIPTOR (the schema's descriptor set in base64) is put in at bundle time. The
// page and the API share one origin (server.mjs forwards /Service/* and /image/*).
import { createGrpcWebTransport } from "@connectrpc/connect-web";

import { FAILED, START, SUCCESS, bytes, saving, serviceClient } from "../rpc.mjs";

/* global DESCRIPTOR */
const client = serviceClient(Uint8Array.from(atob(DESCRIPTOR), (c) => c.charCodeAt(0)),
  createGrpcWebTransport({ baseUrl: location.origin }));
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

function addTile(info) {
  const tile = document.createElement("div");
  tile.className = "tile";
  tile.innerHTML = `<img alt=""><div class="name"></div><progress max="1" value="0"></progress><div class="state"></div>`;
  const img = { info, tile, compressed: false, size: 0n, version: 0 };
  tile.querySelector("img").src = imageUrl(img, "thumbnail");
  tile.querySelector(".name").textContent = tile.title = info.path.split("/").pop();
  tile.onclick = () => select(img);
  images.set(String(info.id), img);
  $("grid").append(tile);
  setState(img, "original", bytes(info.originalSize), 0);
}

function select(img) {
  selected?.tile.classList.remove("selected");
  selected = img;
  img?.tile.classList.add("selected");
  $("detail-name").textContent = img ? img.info.path : "Click a picture to compare";
  $("before").src = img ? imageUrl(img, "original") : "";
  $("before-cap").textContent = img ? `original ${bytes(img.info.originalSize)}` : "original";
  $("after").src = img?.compressed ? imageUrl(img, "compressed") : "";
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
      // The result's perceptual score (absent for pictures under 8x8 pixels).
      const score = e.score === undefined ? "" : ` · score ${e.score.toFixed(1)}${e.scoreResized ? " (resized)" : ""}`;
      setState(img, "done", `${saving(img.info.originalSize, e.compressedSize)} · ${bytes(e.compressedSize)}${score}`, 1);
    } else if (e.status === FAILED) {
      setState(img, "failed", e.error, 0);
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
  }
  showTotal();
};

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

// Restore always answers "success"; whether it worked shows in the image route.
async function restore(list) {
  await client.restore({ ids: list.map((img) => img.info.id) });
  for (const img of list) {
    const still = (await fetch(imageUrl(img, "compressed"))).status !== 404;
    if (still) {
      setState(img, "failed", "restore failed", 0);
      continue;
    }
    Object.assign(img, { compressed: false, size: 0n, version: img.version + 1 });
    setState(img, "original", `restored · ${bytes(img.info.originalSize)}`, 0);
    img.tile.querySelector("img").src = imageUrl(img, "thumbnail");
  }
  showTotal();
  if (selected && list.includes(selected)) select(selected);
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
followProgress().catch(lost("the progress stream"));
followTicks().catch(lost("the tick stream"));
