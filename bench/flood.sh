#!/usr/bin/env bash
# A local flood that must lock no one out: GET /v1/status timed from fresh connections (median,
# 95th percentile, slowest) while 3,000 connections hold half-sent request heads and are
# topped up (a byte each second, reopened when cut); then the same while 1,500 idle keep-alive
# connections are open, with the server's threads and private dirty memory. Targets: p95 under
# 50 ms in the flood, at most 64 threads, a status request answered at once beside the idle
# connections. The server starts with the soft descriptor limit of a desktop session (1,024)
# and raises it itself.
#
#   bench/flood.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper, bench/bench_files_setup and bench/bench_flood_clients. Every connection goes to
# 127.0.0.1; each phase is bounded (DURATION seconds, 10). Environment: HALF (3000), IDLE (1500),
# DURATION.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
clients=$(dirname "$setup")/bench_flood_clients
[ -x "$clients" ] || { echo "$bench_name: $clients is missing; build it (see the head of $0)" >&2; exit 2; }

work=$(mktemp -d)
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/share"
ulimit -S -n 1024
start_helper "$work"
ulimit -S -n "$(ulimit -H -n)"
echo "flood: helper pid $server_pid on port $server_port, soft descriptor limit $(awk '/Max open files/ {print $4}' "/proc/$server_pid/limits")"

outcome=0
COUNT=${HALF:-3000} "$clients" "$server_port" "$server_pid" half | tee "$work/half.out" || outcome=$?
COUNT=${IDLE:-1500} "$clients" "$server_port" "$server_pid" idle | tee "$work/idle.out" || outcome=$?
# grab FILE PATTERN: the first number after PATTERN in FILE.
grab() { sed -n "s/.*$2 \\([0-9.]*\\).*/\\1/p" "$1" | head -1; }
figure "status p50, ${HALF:-3000} half heads" "$(grab "$work/half.out" p50)" ms "-"
figure "status p95, ${HALF:-3000} half heads" "$(grab "$work/half.out" p95)" ms "< 50 ms"
figure "status max, ${HALF:-3000} half heads" "$(grab "$work/half.out" max)" ms "-"
figure "threads at most, ${HALF:-3000} half heads" "$(grab "$work/half.out" 'threads at most')" threads "<= 64"
figure "status p95, ${IDLE:-1500} idle" "$(grab "$work/idle.out" p95)" ms "< 50 ms"
figure "threads at most, ${IDLE:-1500} idle" "$(grab "$work/idle.out" 'threads at most')" threads "<= 64"
figure "private dirty, ${IDLE:-1500} idle" "$(grab "$work/idle.out" 'private dirty')" MB "-"
exit "$outcome"
