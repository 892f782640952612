#!/usr/bin/env bash
# Include of a large tree end to end: a binary gRPC-web Include call to a running vok-core
# (include_rpc_client: request written, the whole chunked reply read, every message decoded,
# grpc-status 0 and the count of new images checked), against `find ROOT -printf '%s %p\n'`
# on the same tree (every name read, every file stat'ed). Each round starts a fresh server, so
# every Include registers the whole tree anew; the two sides alternate, after one warm-up of
# each. Prints the median of each side, the ratio, and every round; then the processor time of
# each side (the server's during the call, find's) and how idle the machine was meanwhile: the
# walk and the registration run on two threads, so on a machine whose other processes keep
# every core busy the wall time follows the processor time instead. And the server's resident
# memory that the Include added and kept, per registered image.
#   bench/include_rpc_bench.sh [build-dir] [files=100000] [rounds=5] [cache-dir]
# cache-dir (or VOK_BENCH_CACHE_DIR): the server's -cacheDir in every round (for instance one
# holding a filled backup catalogue); kept as it is. Default: a fresh directory per round.
# Environment:
#   VOK_BENCH_TREE       an existing tree made by `include_rpc_client tree` with that many files
#                        (kept); default: one made here and removed at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
FILES="${2:-100000}"
ROUNDS="${3:-5}"
CACHE_DIR="${4:-${VOK_BENCH_CACHE_DIR:-}}"
[[ -f "$BUILD/build.ninja" ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" -j2 vok-core include_rpc_client >/dev/null
SERVER_BIN="$BUILD/src/host/vok-core"
CLIENT="$BUILD/bench/include_rpc_client"

WORK="$(mktemp -d)"
# shellcheck source=bench/server_round.sh
source "$ROOT/bench/server_round.sh"
trap 'stop_server; rm -rf "$WORK"' EXIT

TREE="${VOK_BENCH_TREE:-}"
if [[ -z "$TREE" ]]; then
  TREE="$WORK/tree"
  echo "making $FILES files..."
  "$CLIENT" tree "$TREE" "$FILES"
fi


# cpu_ticks PID: user + system time of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# rss_kb PID: resident memory of a process, in KiB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# idle_ticks: idle time of the whole machine, in clock ticks (all processors).
idle_ticks() { awk '/^cpu / { print $5; exit }' /proc/stat; }
TICK=$(getconf CLK_TCK)
ours=()
theirs=()
ourCpu=()
theirCpu=()
perImage=()
idle0=$(idle_ticks)
wall0=$(date +%s%N)
for ((r = 0; r <= ROUNDS; r++)); do
  TIMEFORMAT='%U %S'
  t0=$(date +%s%N)
  findCpu=$({ time find "$TREE" -printf '%s %p\n' >/dev/null; } 2>&1)
  t1=$(date +%s%N)
  start_server "$r"
  c0=$(cpu_ticks "$SERVER")
  m0=$(rss_kb "$SERVER")
  out="$("$CLIENT" call "$PORT" "$TREE" "$FILES")" || { echo "include_rpc_bench: the call failed" >&2; exit 1; }
  c1=$(cpu_ticks "$SERVER")
  # What stays resident once the reply is sent: the registry (the call's own buffers are freed
  # and, being large, given back at once).
  sleep 0.5
  m1=$(rss_kb "$SERVER")
  stop_server
  [[ -z "$CACHE_DIR" ]] && rm -rf "$WORK/cache-$r"
  if ((r == 0)); then
    read -r _ messages bytes <<<"$out"
    echo "warm-up done: reply of $messages messages, $bytes bytes"
    continue
  fi
  ours+=("${out%% *}")
  theirs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')")
  ourCpu+=("$(awk -v a="$c0" -v b="$c1" -v t="$TICK" 'BEGIN { printf "%.3f", (b - a) / t }')")
  theirCpu+=("$(awk -v u="${findCpu% *}" -v s="${findCpu#* }" 'BEGIN { printf "%.3f", u + s }')")
  perImage+=("$(awk -v a="$m0" -v b="$m1" -v n="$FILES" 'BEGIN { printf "%.0f", (b - a) * 1024 / n }')")
done
idleShare=$(awk -v i0="$idle0" -v i1="$(idle_ticks)" -v w0="$wall0" -v w1="$(date +%s%N)" \
  -v t="$TICK" -v n="$(nproc)" 'BEGIN { printf "%.0f", 100 * (i1 - i0) / t / ((w1 - w0) / 1e9 * n) }')
python3 - "$FILES" "${ours[*]}" "${theirs[*]}" "${ourCpu[*]}" "${theirCpu[*]}" "$idleShare" "${perImage[*]}" <<'PY'
import statistics, sys
n = int(sys.argv[1])
a = [float(x) for x in sys.argv[2].split()]
b = [float(x) for x in sys.argv[3].split()]
ca = [float(x) for x in sys.argv[4].split()]
cb = [float(x) for x in sys.argv[5].split()]
ma, mb = statistics.median(a), statistics.median(b)
print(f"Include of {n} files over gRPC-web (reply read and decoded): median {ma:.3f} s "
      f"[{min(a):.3f}-{max(a):.3f}]")
print(f"find -printf '%s %p\\n':                                     median {mb:.3f} s "
      f"[{min(b):.3f}-{max(b):.3f}]")
print(f"ratio {ma / mb:.2f} (rounds: {' '.join(f'{x / y:.2f}' for x, y in zip(a, b))})")
mca, mcb = statistics.median(ca), statistics.median(cb)
print(f"processor time: server during the call median {mca:.2f} s, find {mcb:.2f} s "
      f"(ratio {mca / mcb:.2f}); processors idle over the rounds (these runs included): {sys.argv[6]} %")
m = [int(x) for x in sys.argv[7].split()]
print(f"server's resident memory added by the Include, per registered image: median "
      f"{statistics.median(m):.0f} bytes [{min(m)}-{max(m)}] (aim: at most 400)")
PY
