#!/usr/bin/env bash
# UI unary latency while the machine is busy: N - 1 encoders (cwebp -lossless on a 24-megapixel
# picture, as the workers run them) and one more process spinning on a core, while grpc_bench
# times unary calls over one keep-alive connection. Run twice: the encoders at the desktop's
# priority (as before the workers ran in the background), then as the workers start them now
# (nice 10, idle I/O class). The spinning process stays at normal priority in both.
#   bench/ui_latency_bench.sh [build-dir] [calls=20000]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
CALLS="${2:-20000}"
BIN="${VOK_HOME:-$HOME/.cache/vok}/bin"
ninja -C "$BUILD" -j2 grpc_bench >/dev/null
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# VOK_BENCH_PHOTO: a picture made already (the making takes a minute on a busy machine).
if [[ -n "${VOK_BENCH_PHOTO:-}" ]]; then
  cp "$VOK_BENCH_PHOTO" "$WORK/photo.jpg"
else
  convert -size 1500x1000 plasma:fractal -resize 6000x4000! -attenuate 0.3 +noise Gaussian \
    -quality 92 "$WORK/photo.jpg"
fi
# VOK_BENCH_ENCODERS: how many encoders (default N - 1, the workers of this machine).
WORKERS=${VOK_BENCH_ENCODERS:-$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))}

run() {
  local label="$1"
  shift
  PIDS=()
  for ((i = 0; i < WORKERS; i++)); do
    "$@" "$BIN/cwebp" -quiet -lossless -o "$WORK/out$i.webp" -- "$WORK/photo.jpg" &
    PIDS+=($!)
  done
  yes >/dev/null &
  PIDS+=($!)
  sleep 2  # the encoders past their start-up, into the pixel work
  echo "== $label: $WORKERS encoder(s) + 1 busy process"
  "$BUILD/bench/grpc_bench" "$CALLS" 1 1 | grep -i "p99\|p50" || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
run "encoders at normal priority" env
run "encoders at nice 10, idle I/O (as the workers run them)" nice -n 10 ionice -c 3
