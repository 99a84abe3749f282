#!/usr/bin/env bash
# Download of one large file over loopback: vantry-helper's GET /v1/file side by side in one
# run with nginx (sendfile on, tcp_nopush on) serving the same file, each fetched whole by curl
# into /dev/null, rounds alternating which goes first. Both servers have served the file once
# and nothing waits to be written back (sync) before the timed rounds: write-back slows the
# sender, which would hide a gap. Prints both throughputs, their ratio (target: the helper
# reaches at least 0.95 of nginx) and how far the helper's private dirty memory (Private_Dirty
# of /proc/PID/smaps_rollup, sampled every 0.1 s) rose above its level before the first
# download (target: at most 2 MB).
#
#   bench/download.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper and bench/bench_files_setup (ninja -C build/bench vantry-helper
# bench_files_setup). Needs nginx and curl (VANTRY_BENCH=1 scripts/install). Every request
# goes to 127.0.0.1; the helper's backend address is a loopback port where nothing answers and
# its internet probe is off. Environment: SIZE_MB (1024), ROUNDS (11).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools nginx curl
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-11}

work=$(mktemp -d)
cleanup() {
  stop_dirty_sampler
  stop_server
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share"
dd if=/dev/urandom of="$work/share/big.bin" bs=1M count="$size_mb" status=none
size=$(stat -c %s "$work/share/big.bin")

start_helper "$work"
helper_url="http://127.0.0.1:$server_port/v1/file?root=$root&path=big.bin&download=1"

# nginx: the same folder, sendfile on, full segments (tcp_nopush), a worker per core.
start_nginx "$work" "$work/share" '  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;'
nginx_url="http://127.0.0.1:$nginx_port/big.bin"

# fetch URL [HEADER] -> "bytes/s bytes status"
fetch() {
  local args=(-s -o /dev/null -w '%{speed_download} %{size_download} %{http_code}\n')
  [ $# -ge 2 ] && args+=(-H "$2")
  curl "${args[@]}" "$1"
}

# Before any download: one small request, so the memory of serving at all is already counted.
curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$server_port/v1/roots"
start_dirty_sampler "$work/peak"

echo "download: ${size}-byte file, curl to /dev/null over loopback, medians of $rounds alternating rounds after one warm-up each"
# helper_fetch: one whole download from the helper, checked; its speed in h.
helper_fetch() {
  read -r h got status < <(fetch "$helper_url" "$auth")
  [ "$status" = 200 ] && [ "$got" = "$size" ] || { echo "download: the helper answered $status with $got bytes" >&2; exit 1; }
}

# Warm-up: the file in the page cache for both, checked whole; then nothing left to write back.
read -r _ got status < <(fetch "$nginx_url")
[ "$status" = 200 ] && [ "$got" = "$size" ] || { echo "download: nginx answered $status with $got bytes" >&2; exit 1; }
helper_fetch
sync

nginx_speeds=()
helper_speeds=()
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    read -r n _ _ < <(fetch "$nginx_url")
    helper_fetch
  else
    helper_fetch
    read -r n _ _ < <(fetch "$nginx_url")
  fi
  awk -v r="$round" -v n="$n" -v h="$h" 'BEGIN { printf "download: round %d: nginx %.0f MiB/s, helper %.0f MiB/s\n", r, n / 1048576, h / 1048576 }'
  nginx_speeds+=("$n")
  helper_speeds+=("$h")
done
nginx_speed=$(median "${nginx_speeds[@]}")
helper_speed=$(median "${helper_speeds[@]}")
sleep 0.2
peak_kb=$(cat "$work/peak" 2>/dev/null || echo "$base_kb")
awk -v h="$helper_speed" -v n="$nginx_speed" -v b="$base_kb" -v p="$peak_kb" 'BEGIN {
  printf "download: helper %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f (target >= 0.95)\n", h / 1048576, n / 1048576, h / n
  printf "download: helper Private_Dirty %d kB before, %d kB at most during the downloads, growth %d kB (target <= 2048 kB)\n", b, p, p - b
}'
mib() { awk -v v="$1" 'BEGIN {print v / 1048576}'; }
figure "download ${size_mb} MiB" "$(mib "$helper_speed")" MiB/s ">= 0.95 x nginx" nginx "$(mib "$nginx_speed")"
figure "download: memory growth" "$((peak_kb - base_kb))" kB "<= 2048 kB"
