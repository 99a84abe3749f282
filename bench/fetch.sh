#!/usr/bin/env bash
# How long one outgoing request takes through the fetch program that http::Client starts for
# it, against the same request made in-process with libcurl (the yardstick, as the client made
# it before): GET /v1/status of the engine alone on a loopback port, alternating one request of
# each, medians over every request. The client runs on SERVER_CPUS, the engine on CLIENT_CPUS.
#
#   bench/fetch.sh [BUILD_DIR]   (default build/bench)
#
# Environment: REQUESTS per round of each (200), ROUNDS (5). Every request goes to 127.0.0.1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=${1:-$here/../build/bench}
for f in "$build/vantry-fetch" "$build/bench/bench_fetch" "$build/bench/bench_engine"; do
  [ -x "$f" ] || { echo "fetch: $f is missing; build it (see bench/CMakeLists.txt)" >&2; exit 2; }
done
bench_work
# The engine is the far end here: it goes on the client's processors, the measured client on
# the server's.
(SERVER_CPUS=${CLIENT_CPUS:-} on_server_cpus "$build/bench/bench_engine") >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
server_port=""
for _ in $(seq 150); do
  server_port=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*/' "$work/server.out" 2>/dev/null | sed 's|.*:\([0-9]*\)/|\1|' || true)
  [ -n "$server_port" ] && break
  sleep 0.1
done
[ -n "$server_port" ] || { echo "fetch: the engine did not start" >&2; cat "$work/server.err" >&2; exit 1; }
out=$( (on_server_cpus "$build/bench/bench_fetch" "$build/vantry-fetch" "http://127.0.0.1:$server_port/v1/status" \
  "${REQUESTS:-200}" "${ROUNDS:-5}") )
kill -INT "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
child=$(awk '/^child/ {print $2}' <<<"$out")
inproc=$(awk '/^inprocess/ {print $2}' <<<"$out")
count=$(awk '/^requests/ {print $2}' <<<"$out")
echo "fetch: GET /v1/status on loopback, $count requests of each, alternating: through vantry-fetch $child ms, in-process libcurl $inproc ms (medians)"
figure "GET through vantry-fetch, median" "$child" ms "-" "in-process libcurl" "$inproc"
