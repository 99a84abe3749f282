#!/usr/bin/env bash
# A local flood that must lock no one out: GET /v1/status timed from fresh connections (median,
# 95th percentile, slowest) while 3,000 connections hold half-sent request heads and are
# topped up (a byte each second, reopened when cut); then the same while 1,500 idle keep-alive
# connections are open, with the server's threads and private dirty memory; then three attacks
# that once took the helper from everyone: four accounts not linked here (strangers), each on 8
# connections that pipeline requests and never read; one account's 16 downloads it never reads
# and 8 stalled uploads, timing that account's own listing; 1,000 connections each sending 1 MiB
# of header lines that never end (reopened when cut), with the peak private dirty memory.
# Targets: status p95 under 5 ms in every attack (50 ms in the half-head flood), the listing's
# p95 under 50 ms, at most 64 threads, peak memory under the heads at most idle + 128 MB. The
# server starts with the soft descriptor limit of a desktop session (1,024) and raises it itself.
#
#   bench/flood.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper, bench/bench_files_setup and bench/bench_flood_clients. Every connection goes to
# 127.0.0.1; each phase is bounded (DURATION seconds, 10). Environment: HALF (3000), IDLE (1500),
# HEADS (1000), DURATION; SERVER_CPUS and CLIENT_CPUS pin the helper and the clients (lib.sh).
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
mkdir -p "$work/share/folder"
for i in $(seq 50); do : >"$work/share/folder/file-$i.txt"; done
truncate -s 4G "$work/share/big.bin"
ulimit -S -n 1024
start_helper "$work"
ulimit -S -n "$(ulimit -H -n)"
echo "flood: helper pid $server_pid on port $server_port, soft descriptor limit $(awk '/Max open files/ {print $4}' "/proc/$server_pid/limits")"

outcome=0
sleep 1
idle_mb=$(awk '/^Private_Dirty:/ {print $2 / 1024}' "/proc/$server_pid/smaps_rollup")
flood() { on_client_cpus "$clients" "$server_port" "$server_pid" "$@"; }
COUNT=${HALF:-3000} flood half | tee "$work/half.out" || outcome=$?
COUNT=${IDLE:-1500} flood idle | tee "$work/idle.out" || outcome=$?
STRANGER_TOKENS=$(cat "$work/settings/strangers") flood strangers | tee "$work/strangers.out" || outcome=$?
sleep 1
AUTH="Bearer $token" TIMED="/v1/list?root=$root&path=folder" DOWNLOAD="/v1/file?root=$root&path=big.bin" \
  UPLOAD="/v1/file?root=$root&path=&name=" flood transfers | tee "$work/transfers.out" || outcome=$?
AUTH="Bearer $token" DOWNLOADS=16 UPLOADS=8 DOWNLOAD="/v1/file?root=$root&path=big.bin" \
  UPLOAD="/v1/file?root=$root&path=&name=" flood transfers | tee "$work/transfers-status.out" || outcome=$?
sleep 1
COUNT=${HEADS:-1000} flood heads | tee "$work/heads.out" || outcome=$?
# grab FILE PATTERN: the first number after PATTERN in FILE.
grab() { sed -n "s/.*$2 \\([0-9.]*\\).*/\\1/p" "$1" | head -1; }
figure "status p50, ${HALF:-3000} half heads" "$(grab "$work/half.out" p50)" ms "-"
figure "status p95, ${HALF:-3000} half heads" "$(grab "$work/half.out" p95)" ms "< 50 ms"
figure "status max, ${HALF:-3000} half heads" "$(grab "$work/half.out" max)" ms "-"
figure "threads at most, ${HALF:-3000} half heads" "$(grab "$work/half.out" 'threads at most')" threads "<= 64"
figure "status p95, ${IDLE:-1500} idle" "$(grab "$work/idle.out" p95)" ms "< 50 ms"
figure "threads at most, ${IDLE:-1500} idle" "$(grab "$work/idle.out" 'threads at most')" threads "<= 64"
figure "private dirty, ${IDLE:-1500} idle" "$(grab "$work/idle.out" 'private dirty')" MB "-"
figure "status p95, 4 strangers x 8 unread pipelines" "$(grab "$work/strangers.out" p95)" ms "< 5 ms"
figure "listing p95, own 16 downloads + 8 stalled uploads" "$(grab "$work/transfers.out" p95)" ms "< 50 ms"
figure "status p95, 16 downloads + 8 stalled uploads" "$(grab "$work/transfers-status.out" p95)" ms "< 5 ms"
figure "status p95, ${HEADS:-1000} endless 1 MiB heads" "$(grab "$work/heads.out" p95)" ms "< 5 ms"
figure "private dirty at most, ${HEADS:-1000} endless 1 MiB heads" "$(grab "$work/heads.out" 'private dirty at most')" MB \
  "<= $(awk -v i="$idle_mb" 'BEGIN {printf "%.0f", i + 128}') MB (idle + 128)"
exit "$outcome"
