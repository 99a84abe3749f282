#!/usr/bin/env bash
# Listing a folder of 100,000 files: vantry-helper's GET /v1/list (the whole JSON reply read by
# curl) side by side in one run with find printing the same facts of each entry, sorted:
#   find DIR -maxdepth 1 -printf '%f %s %T@ %y\n' | sort
# Prints both times (medians of rounds that alternate between the two, after one warm-up each)
# and their ratio (target: the helper takes at most 0.8 times as long).
#
#   bench/listing.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper and bench/bench_files_setup (ninja -C build/bench vantry-helper
# bench_files_setup). Needs curl. Every request goes to 127.0.0.1; the helper's backend address
# is a loopback port where nothing answers and its internet probe is off.
# Environment: FILES (100000), ROUNDS (5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools curl
files=${FILES:-100000}
rounds=${ROUNDS:-5}

work=$(mktemp -d)
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# Names of mixed letter case and a few sizes, so sorting and sizes have something to do.
dir=$work/share/many
mkdir -p "$dir"
(cd "$dir" && seq -f 'File-%06.0f.txt' 1 2 "$files" | xargs touch && seq -f 'file-%06.0f.dat' 2 2 "$files" | xargs touch)
for i in $(seq 1 1000 "$files"); do printf 'some bytes %d' "$i" >"$dir/$(printf 'File-%06d.txt' "$i")"; done
count=$(find "$dir" -mindepth 1 -maxdepth 1 | wc -l)

start_helper "$work"
url="http://127.0.0.1:$server_port/v1/list?root=$root&path=many"

ns_now() { date +%s%N; }
helper_once() {
  local status
  status=$(curl -s -o "$work/list.json" -w '%{http_code}' -H "$auth" "$url")
  [ "$status" = 200 ] || { echo "listing: the helper answered $status" >&2; exit 1; }
}
find_once() { find "$dir" -maxdepth 1 -printf '%f %s %T@ %y\n' | sort >"$work/find.out"; }
timed() {  # timed FUNCTION -> nanoseconds it took
  local t0
  t0=$(ns_now)
  "$1"
  echo $(($(ns_now) - t0))
}

helper_once
find_once
items=$(grep -o '"id":' "$work/list.json" | wc -l)
[ "$items" = "$count" ] || { echo "listing: the helper listed $items of $count entries" >&2; exit 1; }
echo "listing: $count files, $(stat -c %s "$work/list.json")-byte reply, medians of $rounds alternating rounds after one warm-up each"
helper_times=()
find_times=()
for round in $(seq "$rounds"); do
  h=$(timed helper_once)
  f=$(timed find_once)
  helper_times+=("$h")
  find_times+=("$f")
  awk -v r="$round" -v h="$h" -v f="$f" 'BEGIN { printf "listing: round %d: helper %.1f ms, find | sort %.1f ms\n", r, h / 1e6, f / 1e6 }'
done
helper_ns=$(median "${helper_times[@]}")
find_ns=$(median "${find_times[@]}")
awk -v h="$helper_ns" -v f="$find_ns" 'BEGIN {
  printf "listing: helper %.1f ms, find | sort %.1f ms, ratio %.2f (target <= 0.80)\n", h / 1e6, f / 1e6, h / f
}'
figure "list $count files" "$(awk -v h="$helper_ns" 'BEGIN {print h / 1e6}')" ms "<= 0.80 x find" \
  "find|sort" "$(awk -v f="$find_ns" 'BEGIN {print f / 1e6}')"
