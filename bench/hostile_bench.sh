#!/usr/bin/env bash
# Hostile-input benchmark: builds thumb_cli, hostile_corpus and hostile_bench in <build-dir>
# (default build), makes the corpus in <build-dir>/bench-fixtures/hostile and prints, for every
# file, our preview and GetDimensions against vipsthumbnail (time, memory above idle, outcome).
#   bench/hostile_bench.sh [build-dir] [runs]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
mkdir -p "$BUILD"
BUILD="$(cd "$BUILD" && pwd)"  # absolute: vipsthumbnail reads a relative -o against its input
RUNS="${2:-3}"
command -v vipsthumbnail >/dev/null ||
  { echo "hostile_bench: vipsthumbnail not found (apt-get install libvips-tools)" >&2; exit 1; }
[[ -f "$BUILD/build.ninja" ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j2 thumb_cli hostile_corpus hostile_bench >/dev/null
FIX="$BUILD/bench-fixtures/hostile"
mkdir -p "$FIX"
"$BUILD/bench/hostile_bench" "$BUILD/bench/thumb_cli" "$BUILD/bench/hostile_corpus" "$FIX" "$RUNS"
