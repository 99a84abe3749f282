#!/usr/bin/env bash
# The recycle bin of vantry-helper over loopback: deleting a batch of files into the bin in one
# request and in one request each, then restoring them in one request, first with an empty bin
# and then with a bin that already holds many records. Prints the median time of each, over
# rounds, for both bin sizes and how much the full bin slows each down (a restore and a purge
# rewrite the whole manifest of its shared folder; a delete into a large bin appends to its
# journal). First, single-file deletes alternating between a shared folder whose bin is empty
# and one whose bin holds RECORDS records: the median of each (curl's time of the request) and
# their ratio (target: at most 1.2, the cost of a delete not growing with the bin).
#
#   bench/recycle.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper and bench/bench_files_setup (ninja -C build/bench vantry-helper
# bench_files_setup). Needs curl and jq. Every request goes to 127.0.0.1. Environment: BATCH
# (1000 files), RECORDS (10000 records already in the bin), ROUNDS (3), SINGLES (200 single
# deletes into each bin).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools curl jq
batch=${BATCH:-1000}
records=${RECORDS:-10000}
rounds=${ROUNDS:-3}
singles=${SINGLES:-200}

work=$(mktemp -d)
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/share/batch" "$work/share/old" "$work/full/one" "$work/full/old"
start_helper "$work" "$work/full"
full_root=$more_roots
base="http://127.0.0.1:$server_port/v1"

post() {
  local status
  status=$(curl -s -o "$work/reply" -w '%{http_code}' -H "$auth" -H 'Content-Type: application/json' -d "$2" "$base/$1")
  [ "$status" = 200 ] || { echo "recycle: $1 answered $status: $(cat "$work/reply")" >&2; exit 1; }
}
# paths_json PREFIX COUNT: ["PREFIX/1", ..., "PREFIX/COUNT"]
paths_json() { seq "$2" | jq -R --arg p "$1" '$p + "/" + .' | jq -cs .; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {print b - a}'; }

# measure LABEL: one round of the three operations on $batch files in batch/; appends the
# times to the arrays one_<LABEL>, each_<LABEL>, restore_<LABEL>.
measure() {
  local label=$1 t0 ids
  (cd "$work/share/batch" && seq "$batch" | xargs touch)
  t0=$(now)
  post delete "{\"root\":\"$root\",\"paths\":$(paths_json batch "$batch")}"
  eval "one_$label+=($(since "$t0"))"
  # Restore the batch, so the next step starts from the same files and bin.
  ids=$(curl -s -H "$auth" "$base/recycle?root=$root" | jq -c '[.items[] | select(.from | startswith("batch/")) | .id]')
  t0=$(now)
  post recycle/restore "{\"root\":\"$root\",\"ids\":$ids}"
  eval "restore_$label+=($(since "$t0"))"
  t0=$(now)
  for i in $(seq "$batch"); do post delete "{\"root\":\"$root\",\"path\":\"batch/$i\"}"; done
  eval "each_$label+=($(since "$t0"))"
  ids=$(curl -s -H "$auth" "$base/recycle?root=$root" | jq -c '[.items[] | select(.from | startswith("batch/")) | .id]')
  post recycle/purge "{\"root\":\"$root\",\"ids\":$ids}"
}

# Single deletes, alternating: into the empty bin of share (emptied again after each) and into
# the bin of full, which holds $records records and grows by one with each.
(cd "$work/full/old" && seq "$records" | xargs touch)
post delete "{\"root\":\"$full_root\",\"paths\":$(paths_json old "$records")}"
single_empty=() single_full=()
# timed_delete ROOT PATH: the seconds curl took for one delete.
timed_delete() {
  curl -s -o "$work/reply" -w '%{http_code} %{time_total}\n' -H "$auth" -H 'Content-Type: application/json' \
    -d "{\"root\":\"$1\",\"path\":\"$2\"}" "$base/delete" >"$work/timed"
  read -r status secs <"$work/timed"
  [ "$status" = 200 ] || { echo "recycle: delete answered $status: $(cat "$work/reply")" >&2; exit 1; }
  echo "$secs"
}
for i in $(seq "$singles"); do
  touch "$work/share/batch/s$i" "$work/full/one/s$i"
  single_empty+=("$(timed_delete "$root" "batch/s$i")")
  post recycle/purge "{\"root\":\"$root\",\"ids\":[]}"
  single_full+=("$(timed_delete "$full_root" "one/s$i")")
done
e=$(median "${single_empty[@]}")
f=$(median "${single_full[@]}")
awk -v e="$e" -v f="$f" -v n="$records" -v c="$singles" 'BEGIN {
  printf "recycle: single delete, median of %d: empty bin %.2f ms, bin of %d records %.2f ms, x%.2f (target <= 1.2)\n",
    c, e * 1000, n, f * 1000, f / e }'
figure "single delete, bin of $records records" "$(awk -v f="$f" 'BEGIN {print f * 1000}')" ms \
  "<= 1.20 x empty bin" "empty bin" "$(awk -v e="$e" 'BEGIN {print e * 1000}')"

one_empty=() each_empty=() restore_empty=() one_full=() each_full=() restore_full=()
echo "recycle: $batch files, in an empty bin and in a bin of $records records, $rounds rounds"
for _ in $(seq "$rounds"); do measure empty; done
(cd "$work/share/old" && seq "$records" | xargs touch)
post delete "{\"root\":\"$root\",\"paths\":$(paths_json old "$records")}"
for _ in $(seq "$rounds"); do measure full; done

report() {
  local what=$1 e f
  e=$(eval "median \"\${${2}_empty[@]}\"")
  f=$(eval "median \"\${${2}_full[@]}\"")
  awk -v w="$what" -v e="$e" -v f="$f" -v n="$records" 'BEGIN {
    printf "recycle: %-32s empty bin %8.3f s, %d records %8.3f s, x%.1f\n", w, e, n, f, f/e
  }'
}
report "delete in one request" one
report "delete in one request each" each
report "restore in one request" restore
