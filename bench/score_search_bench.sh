#!/usr/bin/env bash
# Target-score benchmark (bench/score_search_bench.cc) on Debian's wallpapers: real photographs
# and artwork that no one here made, 9 megapixels each. Needs the packages ukui-wallpapers and
# gnome-backgrounds (scripts/setup installs them); without them it prints NOT RUN.
#   bench/score_search_bench.sh [build-dir] [tool-dir]     (VOK_SCORE_MODES=webp,png: some modes)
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
# Every JPEG wallpaper the two packages put there (5 photographs, 3640x2400 to 3840x2400), and 3
# of their 7 PNG pictures (a photograph, a painting, flat artwork): the PNG runs are slow (advpng
# -z -3 on 9 megapixels takes 20 to 50 s), so the whole run stays near 10 minutes.
mapfile -t PICTURES < <(find "$DIR" -maxdepth 1 -type f \( -name '*.jpg' -o -name 'calla.png' \
  -o -name 'goldfish.png' -o -name 'desert.png' \) | sort)
((${#PICTURES[@]} > 0)) || { echo "score_search_bench: NOT RUN: no pictures in $DIR"; exit 0; }
ninja -C "$BUILD" -j2 score_search_bench >/dev/null
"$BUILD/bench/score_search_bench" "$BIN" ${VOK_SCORE_MODES:+--modes=$VOK_SCORE_MODES} "${PICTURES[@]}"
