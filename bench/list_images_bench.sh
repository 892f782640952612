#!/usr/bin/env bash
# ListImages of a large registry end to end against the Include that registered it: each round
# starts a fresh server, includes the tree (include_rpc_client call: the whole reply read and
# decoded) and then lists the registry (include_rpc_client list: every batch read and decoded,
# ascending ids, the totals and the count checked), both timed from the first byte written to
# the last one read. Prints the median of each, the ratio list / include (aim: at most 1.5), and
# every round.
#   bench/list_images_bench.sh [build-dir] [files=100000] [rounds=5]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
FILES="${2:-100000}"
ROUNDS="${3:-5}"
[[ -f "$BUILD/build.ninja" ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" -j2 vok-core include_rpc_client >/dev/null
SERVER_BIN="$BUILD/src/host/vok-core"
CLIENT="$BUILD/bench/include_rpc_client"

WORK="$(mktemp -d)"
# shellcheck source=bench/server_round.sh
source "$ROOT/bench/server_round.sh"
trap 'stop_server; rm -rf "$WORK"' EXIT

echo "making $FILES files..."
"$CLIENT" tree "$WORK/tree" "$FILES"

includes=()
lists=()
for ((r = 0; r <= ROUNDS; r++)); do
  start_server "$r"
  inc="$("$CLIENT" call "$PORT" "$WORK/tree" "$FILES")" || { echo "list_images_bench: Include failed" >&2; exit 1; }
  lst="$("$CLIENT" list "$PORT" "$FILES")" || { echo "list_images_bench: ListImages failed" >&2; exit 1; }
  stop_server
  rm -rf "$WORK/cache-$r"
  if ((r == 0)); then
    read -r _ messages bytes <<<"$lst"
    echo "warm-up done: the listing came in $messages messages, $bytes bytes"
    continue
  fi
  includes+=("${inc%% *}")
  lists+=("${lst%% *}")
done
python3 - "$FILES" "${includes[*]}" "${lists[*]}" <<'PY'
import statistics, sys
n = int(sys.argv[1])
inc = [float(x) for x in sys.argv[2].split()]
lst = [float(x) for x in sys.argv[3].split()]
mi, ml = statistics.median(inc), statistics.median(lst)
print(f"Include of {n} files:      median {mi:.3f} s [{min(inc):.3f}-{max(inc):.3f}]")
print(f"ListImages of {n} images:  median {ml:.3f} s [{min(lst):.3f}-{max(lst):.3f}]")
print(f"ratio list / include {ml / mi:.2f} (aim <= 1.5; rounds: {' '.join(f'{b / a:.2f}' for a, b in zip(inc, lst))})")
PY
