#!/usr/bin/env bash
# Makes a 24-megapixel photo-like JPEG (6000 x 4000: plasma with noise, ImageMagick) and runs
# admission_bench on it: COUNT copies to lossless WebP with 16 workers under a 2 GB budget, then
# without a budget.
#   bench/admission_bench.sh [build-dir] [count=4]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
COUNT="${2:-4}"
command -v convert >/dev/null || { echo "admission_bench: convert not found" >&2; exit 1; }
ninja -C "$BUILD" -j2 admission_bench >/dev/null
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
convert -size 1500x1000 plasma:fractal -resize 6000x4000! -attenuate 0.3 +noise Gaussian \
  -quality 92 "$WORK/photo.jpg"
"$BUILD/bench/admission_bench" "$WORK/photo.jpg" "$COUNT" 16 2000000000
