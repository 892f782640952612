# A fresh vok-core per benchmark round; sourced by bench/include_rpc_bench.sh and
# bench/list_images_bench.sh, not run. Expects SERVER_BIN and WORK (a scratch folder, removed by
# the caller) and, optionally, CACHE_DIR (one cache directory for every round).
# shellcheck shell=bash
SERVER=""
PORT=""

# stop_server: the round's server ended with SIGTERM and reaped.
stop_server() {
  if [[ -n "$SERVER" ]]; then
    kill -TERM "$SERVER" 2>/dev/null || true
    wait "$SERVER" 2>/dev/null || true
    SERVER=""
  fi
}

# start_server ROUND: a server on port 0 (the port read from its start-up line) with the cache
# directory of this round; sets SERVER and PORT. Exits the script when it does not start.
start_server() {
  local cache="${CACHE_DIR:-$WORK/cache-$1}"
  local me
  me="$(basename "$0" .sh)"
  "$SERVER_BIN" -port 0 -cacheDir "$cache" >"$WORK/server.log" 2>&1 &
  SERVER=$!
  PORT=""
  for _ in $(seq 400); do
    kill -0 "$SERVER" 2>/dev/null || { cat "$WORK/server.log" >&2; echo "$me: the server ended" >&2; exit 1; }
    PORT="$(sed -n 's/.*\] port=\([0-9][0-9]*\).*/\1/p' "$WORK/server.log" | head -n 1)"
    [[ -n "$PORT" ]] && curl -sf "http://127.0.0.1:$PORT/info" >/dev/null && return 0
    PORT=""
    sleep 0.05
  done
  cat "$WORK/server.log" >&2
  echo "$me: the server did not start" >&2
  exit 1
}
