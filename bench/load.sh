#!/usr/bin/env bash
# Hostile load from this computer: vantry-helper sharing a folder with a large file gets 2,000
# idle connections, 500 slow clients that send a header byte every 5 s and 200 clients that ask
# for the file and stop reading it, all at once. Checks that the process never ends and that,
# once its deadlines have cut the idle and slow clients, it answers GET /v1/status within 1 s;
# prints its threads and descriptors at most and the status latency during and after. The
# helper is started with a soft descriptor limit of 1,024, as a desktop session starts it, and
# raises it to the hard limit itself.
#
#   bench/load.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper, bench/bench_files_setup and bench/bench_load_clients. Needs curl. Every
# connection goes to 127.0.0.1; the run is bounded (LIMIT seconds, 120) and stops by itself.
# Environment: IDLE (2000), SLOW (500), STALLED (200), SIZE_MB of the file (256), LIMIT (120).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools curl
clients=$(dirname "$setup")/bench_load_clients
[ -x "$clients" ] || { echo "$bench_name: $clients is missing; build it (see the head of $0)" >&2; exit 2; }
size_mb=${SIZE_MB:-256}

work=$(mktemp -d)
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share"
dd if=/dev/zero of="$work/share/big.bin" bs=1M count="$size_mb" status=none
# The helper starts with the limit a desktop session gives; the clients raise their own.
ulimit -S -n 1024
start_helper "$work"
ulimit -S -n "$(ulimit -H -n)"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://127.0.0.1:$server_port/v1/file?root=$root&path=big.bin")
[ "$status" = 200 ] || { echo "load: the download answered $status" >&2; exit 1; }
echo "load: helper pid $server_pid on port $server_port, soft descriptor limit $(awk '/Max open files/ {print $4}' "/proc/$server_pid/limits")"
outcome=0
"$clients" "$server_port" "$server_pid" "/v1/file?root=$root&path=big.bin&download=1" "$auth" | tee "$work/load.out" ||
  outcome=$?
# grab PATTERN: the first number after PATTERN in the clients' report.
grab() { sed -n "s/.*$1 \\([0-9.]*\\).*/\\1/p" "$work/load.out" | head -1; }
figure "threads at most under load" "$(grab 'threads at most')" threads "<= 64"
figure "descriptors at most under load" "$(grab 'descriptors at most')" fds "below the limit"
after=$(sed -n 's/.*status afterwards:.*slowest \([0-9.]*\) ms.*/\1/p' "$work/load.out")
figure "status after the cut, slowest" "${after:-0}" ms "< 1000 ms"
exit "$outcome"
