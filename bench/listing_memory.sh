#!/usr/bin/env bash
# Memory of listing a very large folder: vantry-helper's peak resident size while it answers
# GET /v1/list for a folder of 200,000 files (a reply of about 49 MB), once and eight times at
# once, and what stays resident and private two seconds after each. The listing is sorted on one
# small key per entry and sent in pieces as it is encoded, so neither the entries nor the reply
# are held whole. Targets: the peak stays far below the reply's size times the requests at once,
# and what stays returns near the level before the listing.
#
#   bench/listing_memory.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper and bench/bench_files_setup. Needs curl. Every request goes to 127.0.0.1.
# Environment: FILES (200000), AT_ONCE (8).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools curl
files=${FILES:-200000}
at_once=${AT_ONCE:-8}

bench_work

dir=$work/share/big
mkdir -p "$dir"
(cd "$dir" && seq -f 'Document-%07.0f-with-a-longer-name.txt' 1 "$files" | xargs touch)

start_helper "$work"
url="http://127.0.0.1:$server_port/v1/list?root=$root&path=big"

kb() { awk -v k="$1" '$1 == k ":" {print $2}' "/proc/$server_pid/status"; }
dirty_mb() { awk '/^Private_Dirty:/ {printf "%.2f", $2 / 1024}' "/proc/$server_pid/smaps_rollup"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.2f", k / 1024}'; }

# listing N: N listings at once, each read whole by curl; prints the peak resident size during
# them (MB) after resetting the kernel's high-water mark.
listing() {
  local n=$1 i pids=()
  echo 5 >"/proc/$server_pid/clear_refs"
  for i in $(seq "$n"); do
    curl -s -o "$work/list.$i.json" -w '%{http_code}\n' -H "$auth" "$url" >"$work/status.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  for i in $(seq "$n"); do
    [ "$(cat "$work/status.$i")" = 200 ] || { echo "listing_memory: the helper answered $(cat "$work/status.$i")" >&2; exit 1; }
  done
  mb "$(kb VmHWM)"
}

sleep 0.5
before_rss=$(mb "$(kb VmRSS)")
before_dirty=$(dirty_mb)
one_peak=$(listing 1)
reply=$(awk '{printf "%.1f", $1 / 1048576}' <<<"$(stat -c %s "$work/list.1.json")")
items=$(grep -o '"id":' "$work/list.1.json" | wc -l)
[ "$items" = "$files" ] || { echo "listing_memory: listed $items of $files entries" >&2; exit 1; }
sleep 2
one_rss=$(mb "$(kb VmRSS)")
one_dirty=$(dirty_mb)
many_peak=$(listing "$at_once")
sleep 2
many_rss=$(mb "$(kb VmRSS)")
many_dirty=$(dirty_mb)

echo "listing_memory: $files files, a $reply MB reply; before: rss $before_rss MB, private dirty $before_dirty MB"
echo "listing_memory: one listing:        peak rss $one_peak MB; 2 s after: rss $one_rss MB, private dirty $one_dirty MB"
echo "listing_memory: $at_once listings at once: peak rss $many_peak MB; 2 s after: rss $many_rss MB, private dirty $many_dirty MB"
figure "list $files files: peak rss" "$one_peak" MB "well below the $reply MB reply"
figure "list $files files x$at_once at once: peak rss" "$many_peak" MB "well below $at_once x $reply MB"
figure "list $files files x$at_once: private dirty 2 s after" "$many_dirty" MB "near $before_dirty MB before"
