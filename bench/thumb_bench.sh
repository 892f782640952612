#!/usr/bin/env bash
# Preview benchmark: builds thumb_cli and thumb_bench in <build-dir> (default build), makes the
# fixtures once (kept in <build-dir>/bench-fixtures/thumb; ImageMagick takes a while for them)
# and prints the timings and ratios of one run.
#   bench/thumb_bench.sh [build-dir] [runs]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${2:-7}"
for tool in vipsthumbnail djpeg convert; do
  command -v "$tool" >/dev/null || { echo "thumb_bench: $tool not found (apt-get install libvips-tools libjpeg-turbo-progs imagemagick)" >&2; exit 1; }
done
[[ -f "$BUILD/build.ninja" ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j2 thumb_cli thumb_bench >/dev/null

# shellcheck source=bench/thumb_fixtures.sh
source "$ROOT/bench/thumb_fixtures.sh"
if [[ ! -f "$FIX/photo-4000x3000.png" ]]; then
  echo "making the 4000x3000 PNG fixture ..."
  convert "$FIX/photo-6000x4000.jpg" -resize '4000x3000!' -strip "$FIX/tmp.png" &&
    mv "$FIX/tmp.png" "$FIX/photo-4000x3000.png"
fi
if [[ ! -f "$FIX/anim-2000x2000.gif" ]]; then
  echo "making the 2000x2000 animated GIF fixture ..."
  convert "$FIX/photo-6000x4000.jpg" -resize '2000x2000!' \( +clone -rotate 90 \) \( +clone -flop \) \
    -set delay 20 -loop 0 "$FIX/tmp.gif" && mv "$FIX/tmp.gif" "$FIX/anim-2000x2000.gif"
fi

OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
"$BUILD/bench/thumb_bench" "$BUILD/bench/thumb_cli" "$FIX" "$OUT" "$RUNS"
