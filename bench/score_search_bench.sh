#!/usr/bin/env bash
# Target-score benchmark (bench/score_search_bench.cc) on Debian's wallpapers: real photographs
# and artwork that no one here made, 9 megapixels each. Needs the packages ukui-wallpapers and
# gnome-backgrounds (scripts/setup installs them); without them it prints NOT RUN.
#   bench/score_search_bench.sh [build-dir] [tool-dir]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
BIN="${2:-${VOK_HOME:-$HOME/.cache/vok}/bin}"
DIR=/usr/share/backgrounds
for pkg in ukui-wallpapers gnome-backgrounds; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii'; then
    echo "score_search_bench: NOT RUN: package $pkg is not installed (apt-get install -y ukui-wallpapers gnome-backgrounds)"
    exit 0
  fi
done
# Every JPEG and PNG wallpaper the two packages put there (5 JPEG photographs, 7 PNG pictures).
mapfile -t PICTURES < <(find "$DIR" -maxdepth 1 -type f \( -name '*.jpg' -o -name '*.png' \) | sort)
((${#PICTURES[@]} > 0)) || { echo "score_search_bench: NOT RUN: no pictures in $DIR"; exit 0; }
ninja -C "$BUILD" -j2 score_search_bench >/dev/null
"$BUILD/bench/score_search_bench" "$BIN" "${PICTURES[@]}"
