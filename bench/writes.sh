#!/usr/bin/env bash
# Writing files through vantry-helper over loopback, each beside a yardstick in the same run,
# rounds alternating, medians printed:
#   upload: PUT /v1/file of a large file with curl (which waits for "100 Continue") against
#           dd bs=1M conv=fsync writing the same bytes to the same folder, each timed run
#           starting alike (both outputs removed, then sync, so neither pays for the write-back
#           of another's file); prints both throughputs, their ratio (target: the helper reaches
#           at least 0.9 of dd; with SERVER_CPUS and CLIENT_CPUS, lib.sh, dd runs on the helper's
#           processors and curl on its own) and how far the helper's private dirty memory (Private_Dirty of
#           /proc/PID/smaps_rollup, sampled every 0.1 s) rose above its level before the first
#           upload (target: at most 2 MB);
#   copy:   POST /v1/copy of the same file within the shared folder against cp on the same
#           volume; prints both times and their ratio (target: at most 1.1);
#   move:   POST /v1/move of a folder of many small files to another folder of the same volume
#           and back, against mv; prints both times (a single rename whatever the size).
#
#   bench/writes.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper and bench/bench_files_setup (ninja -C build/bench vantry-helper
# bench_files_setup). Needs curl. Every request goes to 127.0.0.1. The work folder is made
# under TMPDIR (default /tmp): put it on the volume to measure. Environment: SIZE_MB (1024),
# UPLOAD_ROUNDS (7), ROUNDS (3, for copy and move), FILES (10000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools curl dd cp mv
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-3}
upload_rounds=${UPLOAD_ROUNDS:-7}
files=${FILES:-10000}

work=$(mktemp -d)
cleanup() {
  stop_dirty_sampler
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share" "$work/src"
dd if=/dev/urandom of="$work/src/big.bin" bs=1M count="$size_mb" status=none
size=$(stat -c %s "$work/src/big.bin")
cat "$work/src/big.bin" >/dev/null  # in the page cache for both sides

start_helper "$work"
base="http://127.0.0.1:$server_port/v1"

post() { curl -s -o "$work/reply" -w '%{http_code}' -H "$auth" -H 'Content-Type: application/json' -d "$2" "$base/$1"; }

# --- upload ---
curl -s -o /dev/null -H "$auth" "$base/roots"
start_dirty_sampler "$work/peak"

echo "upload: ${size}-byte file from the page cache, $upload_rounds rounds alternating"
up=() ddr=()
# Each timed run starts alike: no output of an earlier run, nothing waiting to be written back.
fresh_start() {
  rm -f "$work/share/up.bin" "$work/share/dd.bin"
  sync
}
helper_upload() {
  local t0 t1 status
  fresh_start
  t0=$(now)
  status=$(on_client_cpus curl -s -o "$work/reply" -w '%{http_code}' -H "$auth" -T "$work/src/big.bin" \
    "$base/file?root=$root&path=&name=up.bin&conflict=replace")
  t1=$(now)
  [ "$status" = 201 ] && [ "$(stat -c %s "$work/share/up.bin")" = "$size" ] ||
    { echo "upload: the helper answered $status: $(cat "$work/reply")" >&2; exit 1; }
  up+=("$(awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN {print s / (b - a)}')")
}
dd_upload() {
  local t0 t1
  fresh_start
  t0=$(now)
  (on_server_cpus dd if="$work/src/big.bin" of="$work/share/dd.bin" bs=1M conv=fsync status=none)
  t1=$(now)
  ddr+=("$(awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN {print s / (b - a)}')")
}
# Which side goes first alternates as well.
for round in $(seq "$upload_rounds"); do
  if [ $((round % 2)) = 1 ]; then helper_upload; dd_upload; else dd_upload; helper_upload; fi
  awk -v r="$round" -v h="${up[-1]}" -v d="${ddr[-1]}" 'BEGIN { printf "upload: round %d: helper %.1f MB/s, dd %.1f MB/s\n", r, h/1e6, d/1e6 }'
done
stop_dirty_sampler
m_up=$(median "${up[@]}")
m_dd=$(median "${ddr[@]}")
peak_kb=$(cat "$work/peak")
awk -v h="$m_up" -v d="$m_dd" -v b="$base_kb" -v p="$peak_kb" 'BEGIN {
  printf "upload: helper %.1f MB/s, dd conv=fsync %.1f MB/s, ratio %.2f (target >= 0.90)\n", h/1e6, d/1e6, h/d
  printf "upload: helper private dirty memory %d kB before, %d kB at peak, growth %.2f MB (target <= 2 MB)\n", b, p, (p-b)/1024
}'
mb() { awk -v v="$1" 'BEGIN {print v / 1e6}'; }
figure "upload ${size_mb} MiB" "$(mb "$m_up")" MB/s ">= 0.90 x dd" "dd fsync" "$(mb "$m_dd")"
figure "upload: memory growth" "$((peak_kb - base_kb))" kB "<= 2048 kB"
rm -f "$work/share/up.bin" "$work/share/dd.bin"

# --- copy ---
cp "$work/src/big.bin" "$work/share/big.bin"
sync
echo "copy: ${size}-byte file within one volume, $rounds rounds alternating"
hc=() cc=()
helper_copy() {
  local t0 status
  rm -f "$work/share/copy.bin"
  sync
  t0=$(now)
  status=$(post copy "{\"root\":\"$root\",\"paths\":[\"big.bin\"],\"toPath\":\"\",\"name\":\"copy.bin\"}")
  [ "$status" = 200 ] || { echo "copy: the helper answered $status: $(cat "$work/reply")" >&2; exit 1; }
  hc+=("$(awk -v a="$t0" -v b="$(now)" 'BEGIN {print b - a}')")
}
cp_copy() {
  local t0
  rm -f "$work/share/cp.bin"
  sync
  t0=$(now)
  cp "$work/share/big.bin" "$work/share/cp.bin"
  cc+=("$(awk -v a="$t0" -v b="$(now)" 'BEGIN {print b - a}')")
}
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then helper_copy; cp_copy; else cp_copy; helper_copy; fi
done
cmp -s "$work/share/big.bin" "$work/share/copy.bin" || { echo "copy: the copy differs" >&2; exit 1; }
awk -v h="$(median "${hc[@]}")" -v c="$(median "${cc[@]}")" 'BEGIN {
  printf "copy: helper %.3f s, cp %.3f s, ratio %.2f (target <= 1.10)\n", h, c, h/c
}'
rm -f "$work/share/copy.bin" "$work/share/cp.bin" "$work/share/big.bin"

# --- move ---
mkdir -p "$work/share/many" "$work/share/one" "$work/share/a" "$work/share/b"
touch "$work/share/one/1"
(cd "$work/share/many" && seq "$files" | xargs touch)
echo "move: a folder of $files files between two folders of one volume, $rounds rounds alternating"
hm=() h1=() mm=()
# helper_move FOLDER ARRAY: moves FOLDER into a/ and back, appending the time of the first move.
helper_move() {
  local t0 t1 status
  t0=$(now)
  status=$(post move "{\"root\":\"$root\",\"paths\":[\"$1\"],\"toPath\":\"a\"}")
  t1=$(now)
  [ "$status" = 200 ] || { echo "move: the helper answered $status: $(cat "$work/reply")" >&2; exit 1; }
  status=$(post move "{\"root\":\"$root\",\"paths\":[\"a/$1\"],\"toPath\":\"\"}")
  [ "$status" = 200 ] || { echo "move: the helper answered $status: $(cat "$work/reply")" >&2; exit 1; }
  eval "$2+=($(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'))"
}
for _ in $(seq "$rounds"); do
  helper_move many hm
  helper_move one h1
  t0=$(now)
  mv "$work/share/many" "$work/share/b/many"
  t1=$(now)
  mv "$work/share/b/many" "$work/share/many"
  mm+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
done
[ "$(ls "$work/share/many" | wc -l)" = "$files" ] || { echo "move: files went missing" >&2; exit 1; }
awk -v h="$(median "${hm[@]}")" -v o="$(median "${h1[@]}")" -v m="$(median "${mm[@]}")" -v n="$files" 'BEGIN {
  printf "move: helper %.2f ms per request for %d files, %.2f ms for 1 (curl and loopback HTTP included); mv %.2f ms (process start included)\n", h*1000, n, o*1000, m*1000
}'
