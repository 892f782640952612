#!/usr/bin/env bash
# Score benchmark: builds vok-score and score_bench in <build-dir> (default build), makes the
# 24 MP pair once (kept in <build-dir>/bench-fixtures/score: a photograph-like 6000x4000 PNG
# and its JPEG at quality 75 by cjpeg-mod) and prints time and peak memory of our score against
# the published ssimulacra2 tool, on one core.
#   bench/score_bench.sh [build-dir] [runs]
# The tool is taken from $SSIMULACRA2, else from where scripts/score-reference builds it
# ($VOK_HOME/ssimulacra2/build/ssimulacra2); without it only our figures are printed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${2:-3}"
VOK_HOME="${VOK_HOME:-$HOME/.cache/vok}"
command -v convert >/dev/null || { echo "score_bench: convert not found (apt-get install imagemagick)" >&2; exit 1; }
[[ -f "$BUILD/build.ninja" ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j2 vok-score score_bench >/dev/null

FIX="$BUILD/bench-fixtures/score"
mkdir -p "$FIX"
if [[ ! -f "$FIX/photo-6000x4000.png" ]]; then
  echo "making the 6000x4000 pair (a minute) ..."
  convert -seed 4 -size 1500x1000 plasma:fractal -resize '6000x4000!' -attenuate 0.3 +noise Gaussian \
    -depth 8 -strip -define png:exclude-chunks=gAMA,cHRM,bKGD,tIME,tEXt,zTXt,date PNG24:"$FIX/tmp.png"
  convert "$FIX/tmp.png" ppm:- | "$VOK_HOME/bin/cjpeg-mod" -quality 75 -outfile "$FIX/photo-q75.jpg"
  mv "$FIX/tmp.png" "$FIX/photo-6000x4000.png"
fi

REF="${SSIMULACRA2:-$VOK_HOME/ssimulacra2/build/ssimulacra2}"
[[ -x "$REF" ]] || REF=""
"$BUILD/bench/score_bench" "$BUILD/src/score/vok-score" "$FIX/photo-6000x4000.png" "$FIX/photo-q75.jpg" "$REF" "$RUNS"
