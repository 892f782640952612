#!/usr/bin/env bash
# The UI's waits while the server compresses (bench/busy_server_bench.mjs): the real server of
# <build-dir>, the real encoders of the tool directory, grpc_bench as the timing client and the
# npm clients of tests/e2e.
#   bench/busy_server_bench.sh [build-dir]     (VOK_BENCH_CALLS: calls per figure, 3000;
#                                              VOK_SERVER_BIN: the server to time instead)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
ninja -C "$BUILD" -j2 vok-core grpc_bench >/dev/null
export VOK_SERVER_BIN="${VOK_SERVER_BIN:-$BUILD/src/host/vok-core}"  # another build of the server to compare
export VOK_DESCRIPTOR="$BUILD/proto/gen/rpc.desc"
export VOK_GRPC_BENCH="$BUILD/bench/grpc_bench"
export VOK_TEST_BINDIR="${VOK_HOME:-$HOME/.cache/vok}/bin"
cd "$ROOT/tests/e2e"
exec node "$ROOT/bench/busy_server_bench.mjs"
