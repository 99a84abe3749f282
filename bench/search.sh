#!/usr/bin/env bash
# Search and usage on a generated tree of 1,000,000 entries (folders of mixed depth and
# fan-out), side by side in one run with the standard tools doing the same work:
#   GET /v1/search for a text in about 100 names (limit 1000)  vs  find DIR -iname '*TEXT*'
#   GET /v1/usage, its cached count dropped before each round   vs  du -s -b DIR
# Prints the medians of alternating rounds (after one warm-up each, so the system's caches are
# warm) and their ratios (targets: search at most 0.5, usage at most 0.8; run it pinned to two
# cores, taskset -c 0,1 bench/run search.sh, for the figures of a two-core machine), the time of a usage answered from the
# helper's cache, and checks that the helper's files, folders and bytes equal what
# find DIR -mindepth 1 -type f / -type d and the sum of find's %s give, and that search found
# what find found.
# First, memory under load: AT_ONCE (50) searches at once of one flat folder of FLAT (200,000)
# files, against as many find -iname at once over the same folder: the helper's peak private
# dirty memory while they run (target under 300 MB) and 5 s after (target under 20 MB), the
# time until all have answered beside find's, and how many answered whole (not truncated).
#
#   bench/search.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper and bench/bench_files_setup (ninja -C build/bench vantry-helper
# bench_files_setup). Needs curl, du, find and python3. Every request goes to 127.0.0.1.
# Environment: ENTRIES (1000000), ROUNDS (5), FLAT (200000), AT_ONCE (50), WORK (a folder for the tree, default a new
# temporary folder; /dev/shm keeps a slow disk out of the figures).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools curl du find python3
entries=${ENTRIES:-1000000}
rounds=${ROUNDS:-5}
flat=${FLAT:-200000}
at_once=${AT_ONCE:-50}
needle=NeedleX

work=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/vantry-bench-search-XXXXXX")
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# Many searches at once of one flat folder, in a share of its own, removed before the tree is
# made.
mkdir -p "$work/share/flat"
(cd "$work/share/flat" && seq -f 'Document-%07.0f-with-a-longer-name.txt' 1 "$flat" | xargs touch &&
  seq -f "Report-${needle}-%03.0f.txt" 1 100 | xargs touch)
start_helper "$work"
flat_url="http://127.0.0.1:$server_port/v1/search?root=$root&path=flat&q=$needle&limit=1000"
# many_searches: $at_once searches at once; prints the seconds until the last answered.
many_searches() {
  local i pids=() t0
  t0=$(now)
  for i in $(seq "$at_once"); do
    curl -s -o "$work/flat.$i.json" -w '%{http_code} %{time_total}\n' -H "$auth" "$flat_url" >"$work/flat.$i.status" &
    pids+=($!)
  done
  wait "${pids[@]}"
  awk -v a="$t0" -v b="$(now)" 'BEGIN {print b - a}'
}
many_finds() {
  local i pids=() t0
  t0=$(now)
  for i in $(seq "$at_once"); do
    find "$work/share/flat" -iname "*$needle*" >"$work/find.$i.out" &
    pids+=($!)
  done
  wait "${pids[@]}"
  awk -v a="$t0" -v b="$(now)" 'BEGIN {print b - a}'
}
sleep 0.5
idle_dirty=$(dirty_kb)
find_secs=$(many_finds)
start_dirty_sampler "$work/peak"
search_secs=$(many_searches)
stop_dirty_sampler
peak_dirty=$(cat "$work/peak")
sleep 5
after_dirty=$(dirty_kb)
whole=0 slowest=0
for i in $(seq "$at_once"); do
  read -r status secs <"$work/flat.$i.status"
  [ "$status" = 200 ] || { echo "$bench_name: a search answered $status" >&2; exit 1; }
  slowest=$(awk -v a="$slowest" -v b="$secs" 'BEGIN {print (b > a ? b : a)}')
  if grep -q '"truncated":false' "$work/flat.$i.json"; then
    n=$(grep -o '"id":' "$work/flat.$i.json" | wc -l)
    [ "$n" = 100 ] || { echo "$bench_name: a whole search found $n names, not 100" >&2; exit 1; }
    whole=$((whole + 1))
  fi
done
mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
echo "$bench_name: $at_once searches at once of $flat files: private dirty $(mb "$idle_dirty") MB before," \
  "peak $(mb "$peak_dirty") MB, $(mb "$after_dirty") MB 5 s after; all answered in $(printf '%.2f' "$search_secs") s" \
  "($whole whole, the others truncated; the slowest took $(printf '%.2f' "$slowest") s from its connection, budget 8 s)," \
  "$at_once find at once $(printf '%.2f' "$find_secs") s"
figure "$at_once searches at once of $flat files: peak private dirty" "$(mb "$peak_dirty")" MB "< 300 MB"
figure "$at_once searches at once: private dirty 5 s after" "$(mb "$after_dirty")" MB "< 20 MB"
figure "$at_once searches at once: all answered ($whole whole)" "$search_secs" s "-" "$at_once x find" "$find_secs"
figure "$at_once searches at once: slowest answer" "$slowest" s "about 8 s (the budget)"
stop_server
rm -rf "$work/share" "$work/settings"

# One folder in 20; each new folder under a folder picked at random among those made so far
# (so depth and fan-out vary), files spread at random over all of them, sizes of 0 to 64 KiB
# set without writing (apparent sizes, as du -b and find %s count them), and about 100 names
# holding the needle in mixed letter case.
dir=$work/share
python3 - "$dir" "$entries" "$needle" <<'PY'
import os, random, sys
top, entries, needle = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(7)
folders = max(1, entries // 20)
files = entries - folders
os.makedirs(top)
dirs = [top]
for i in range(folders):
    name = f"dir{i:06d}"
    if i % (entries // 100 or 1) == 7:
        name = f"{needle.upper()}-{name}"
    path = os.path.join(rnd.choice(dirs[-2000:] if rnd.random() < 0.7 else dirs), name)
    os.mkdir(path)
    dirs.append(path)
for i in range(files):
    name = f"file{i:07d}.dat"
    if i % (entries // 95 or 1) == 3:
        name = f"report-{needle.lower()}-{i}.txt"
    fd = os.open(os.path.join(rnd.choice(dirs), name), os.O_WRONLY | os.O_CREAT, 0o644)
    os.ftruncate(fd, rnd.randrange(65536))
    os.close(fd)
PY
want_files=$(find "$dir" -mindepth 1 -type f | wc -l)
want_folders=$(find "$dir" -mindepth 1 -type d | wc -l)
want_bytes=$(find "$dir" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
want_found=$(find "$dir" -mindepth 1 -iname "*$needle*" | wc -l)
max_depth=$(find "$dir" -type d -printf '%d\n' | sort -n | tail -1)

start_helper "$work"
base="http://127.0.0.1:$server_port/v1"
search_url="$base/search?root=$root&path=&q=$needle&limit=1000"
usage_url="$base/usage?root=$root"

now_ns() { date +%s%N; }
get() {  # get URL OUT: the reply to OUT; fails unless 200
  local status
  status=$(curl -s -o "$2" -w '%{http_code}' -H "$auth" "$1")
  [ "$status" = 200 ] || { echo "$bench_name: $1 answered $status" >&2; exit 1; }
}
# Any authorized request but a GET drops the helper's finished counts; this one changes nothing.
drop_cache() { curl -s -o /dev/null -X POST -H "$auth" "$base/roots"; }
helper_search() { get "$search_url" "$work/search.json"; }
find_search() { find "$dir" -iname "*$needle*" >"$work/find.out"; }
helper_usage() { get "$usage_url" "$work/usage.json"; }
du_usage() { du -s -b "$dir" >"$work/du.out"; }
# timed FUNCTION: runs it and prints its nanoseconds.
timed() {
  local t0 t1
  t0=$(now_ns)
  "$1"
  t1=$(now_ns)
  echo $((t1 - t0))
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
# race A B NAME YARDSTICK TARGET: one warm-up each, then $rounds alternating rounds; prints
# both medians (ms) and their ratio against TARGET, and adds them to the table.
race() {
  local a=() b=() i
  "$1"
  "$2"
  for i in $(seq "$rounds"); do
    [ "$1" = helper_usage ] && drop_cache
    a+=("$(timed "$1")")
    b+=("$(timed "$2")")
  done
  printf '%s\n' "${a[@]}" | median >"$work/a"
  printf '%s\n' "${b[@]}" | median >"$work/b"
  awk -v a="$(cat "$work/a")" -v b="$(cat "$work/b")" -v n="$3 ($4)" -v t="$5" 'BEGIN {
    printf "%s: ratio %.2f (target <= %s)\n", n, a / b, t }'
  echo "  medians: $1 $(awk -v a="$(cat "$work/a")" 'BEGIN {printf "%.1f", a / 1e6}') ms," \
    "$2 $(awk -v b="$(cat "$work/b")" 'BEGIN {printf "%.1f", b / 1e6}') ms"
  figure "$3 of $((want_files + want_folders)) entries" "$(awk -v a="$(cat "$work/a")" 'BEGIN {print a / 1e6}')" ms \
    "<= $5 x $4" "$4" "$(awk -v b="$(cat "$work/b")" 'BEGIN {print b / 1e6}')"
}

field() { python3 -c "import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(len(v) if isinstance(v, list) else v)" "$@"; }

echo "$bench_name: $want_files files, $want_folders folders ($((want_files + want_folders)) entries, deepest $max_depth levels), $want_bytes bytes; $rounds alternating rounds after one warm-up each"
race helper_search find_search "search" "find" 0.50
found=$(field "$work/search.json" items)
[ "$found" = "$want_found" ] || { echo "$bench_name: search found $found, find $want_found" >&2; exit 1; }
echo "  search found $found names, as find did (truncated: $(field "$work/search.json" truncated))"
race helper_usage du_usage "usage" "du" 0.80
got="$(field "$work/usage.json" files) $(field "$work/usage.json" folders) $(field "$work/usage.json" usedBytes)"
[ "$got" = "$want_files $want_folders $want_bytes" ] ||
  { echo "$bench_name: usage counted files folders bytes $got, find $want_files $want_folders $want_bytes" >&2; exit 1; }
echo "  usage counted $got (files folders bytes), as find did; complete: $(field "$work/usage.json" complete)"
cached=$(timed helper_usage)
awk -v c="$cached" 'BEGIN {printf "usage from the helper'"'"'s cache: %.1f ms\n", c / 1e6}'
