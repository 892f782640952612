# Shared settings of scripts/run, scripts/test and scripts/fuzz; sourced, not run.
#   VOK_HOME       where setup keeps the tool directory and the mozjpeg build (~/.cache/vok)
#   VOK_BUILD_DIR  the CMake build directory, relative to the clone root or absolute (build);
#                  the sanitizer and fuzz builds go beside it as <dir>-tsan, <dir>-asan and
#                  <dir>-fuzz
#   VOK_JOBS       parallel build jobs (number of processors)
# shellcheck shell=bash disable=SC2034

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VOK_HOME="${VOK_HOME:-$HOME/.cache/vok}"
TOOL_DIR="$VOK_HOME/bin"
BUILD_DIR="${VOK_BUILD_DIR:-build}"
[[ "$BUILD_DIR" == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
JOBS="${VOK_JOBS:-$(nproc)}"
# ccache: paths below the clone are hashed relative to it, so fresh clones (CI) and work trees
# elsewhere share one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
TOOLS=(cjpeg-mod pngquant-mod advpng advdef gifsicle cwebp gif2webp)

# die MESSAGE: print to standard error and exit 1.
die() {
  printf '\n%s: FAILED: %s\n' "$(basename "$0")" "$*" >&2
  exit 1
}

# header TEXT: a stage header that stands out in a long log.
header() {
  printf '\n==================== %s ====================\n' "$*"
}

# require_tools: the tool directory made by scripts/setup is complete.
require_tools() {
  local t
  for t in "${TOOLS[@]}"; do
    [[ -x "$TOOL_DIR/$t" ]] || die "$TOOL_DIR/$t is missing: run ./scripts/setup first"
  done
}

# configure DIR ARGS...: CMake with Ninja for the clone into DIR.
configure() {
  local dir="$1"
  shift
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja -DVOK_TOOL_DIR="$TOOL_DIR" "${launcher[@]}" "$@"
}
