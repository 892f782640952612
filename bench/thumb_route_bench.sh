#!/usr/bin/env bash
# The first GET /image/ID/thumbnail of a 6000x4000 JPEG (no embedded preview) from a running
# vok-core, timed by curl, against `vipsthumbnail -s 120` on the same file as a process. Each
# round removes the image and includes it again, so every GET makes the preview afresh.
#   bench/thumb_route_bench.sh [build-dir] [runs]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${2:-9}"
for tool in vipsthumbnail convert curl python3; do
  command -v "$tool" >/dev/null || { echo "thumb_route_bench: $tool not found" >&2; exit 1; }
done
[[ -f "$BUILD/build.ninja" ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" -j2 vok-core >/dev/null

# shellcheck source=bench/thumb_fixtures.sh
source "$ROOT/bench/thumb_fixtures.sh"
WORK="$(mktemp -d)"
PORT=$((20000 + RANDOM % 20000))
"$BUILD/src/host/vok-core" -port "$PORT" -cacheDir "$WORK/cache" >"$WORK/server.log" 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/info" >/dev/null && break; sleep 0.05; done
cp "$FIX/photo-6000x4000.jpg" "$WORK/photo.jpg"

# grpc CALL FRAME-HEX: one binary gRPC-web call; the response body on stdout.
grpc() {
  printf '%b' "$2" | curl -s --data-binary @- -H 'content-type: application/grpc-web+proto' \
    "http://127.0.0.1:$PORT/Service/$1"
}
# IncludeRequest{paths: [path]} and IdsRequest{ids: [id]} as gRPC-web frames (escaped bytes).
frame() { python3 -c 'import sys; b=bytes.fromhex(sys.argv[1]); sys.stdout.write("".join("\\x%02x"%c for c in bytes([0])+len(b).to_bytes(4,"big")+b))' "$1"; }
include_hex="$(python3 -c 'import sys; p=sys.argv[1].encode(); print((bytes([0x0a,len(p)])+p).hex())' "$WORK/photo.jpg")"

ours=()
theirs=()
id=0
for ((i = 0; i < RUNS; i++)); do
  grpc Include "$(frame "$include_hex")" >/dev/null
  id=$((id + 1))
  ours+=("$(curl -s -o "$WORK/t.png" -w '%{time_total}' "http://127.0.0.1:$PORT/image/$id/thumbnail")")
  grpc Remove "$(frame "$(python3 -c 'import sys; print(bytes([0x0a,1,int(sys.argv[1])]).hex())' "$id")")" >/dev/null
  start=$(date +%s.%N)
  vipsthumbnail -s 120 -o "$WORK/v.png" "$WORK/photo.jpg"
  theirs+=("$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$(date +%s.%N)")")
done
python3 - "${ours[*]}" "${theirs[*]}" "$(file -b "$WORK/t.png")" <<'PY'
import statistics, sys
a = [float(x) for x in sys.argv[1].split()]
b = [float(x) for x in sys.argv[2].split()]
ma, mb = statistics.median(a), statistics.median(b)
print(f"first GET /image/ID/thumbnail: median {ma*1000:.1f} ms over {len(a)} runs ({sys.argv[3]})")
print(f"vipsthumbnail -s 120:          median {mb*1000:.1f} ms")
print(f"ratio {ma/mb:.2f}")
PY
