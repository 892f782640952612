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
# Port 0: the server binds a free port itself and names it in its start-up line ("port=N").
"$BUILD/src/host/vok-core" -port 0 -cacheDir "$WORK/cache" >"$WORK/server.log" 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; rm -rf "$WORK"' EXIT
PORT=""
for _ in $(seq 200); do
  kill -0 "$SERVER" 2>/dev/null || { cat "$WORK/server.log" >&2; echo "thumb_route_bench: the server ended" >&2; exit 1; }
  PORT="$(sed -n 's/.*\] port=\([0-9][0-9]*\).*/\1/p' "$WORK/server.log" | head -n 1)"
  [[ -n "$PORT" ]] && curl -sf "http://127.0.0.1:$PORT/info" >/dev/null && break
  PORT=""
  sleep 0.05
done
[[ -n "$PORT" ]] || { cat "$WORK/server.log" >&2; echo "thumb_route_bench: the server did not start" >&2; exit 1; }
cp "$FIX/photo-6000x4000.jpg" "$WORK/photo.jpg"

# grpc CALL FRAME-HEX: one binary gRPC-web call; the response body on stdout. Fails on an HTTP
# error or a gRPC status other than 0 (in the trailer frame at the end of the body).
grpc() {
  local body
  body="$(printf '%b' "$2" | curl -sf --data-binary @- -H 'content-type: application/grpc-web+proto' \
    "http://127.0.0.1:$PORT/Service/$1" | od -An -c | tr -d ' \n')" ||
    { echo "thumb_route_bench: $1 failed" >&2; exit 1; }
  [[ "$body" == *grpc-status:0* ]] || { echo "thumb_route_bench: $1 ended with: $body" >&2; exit 1; }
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
  ours+=("$(curl -sf -o "$WORK/t.png" -w '%{time_total}' "http://127.0.0.1:$PORT/image/$id/thumbnail")")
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
