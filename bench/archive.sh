#!/usr/bin/env bash
# Folders as one archive over loopback: vantry-helper's GET /v1/archive (ZIP and tar) received
# by curl into /dev/null, side by side in one run with `tar cf - DIR` and `zip -0 -r -q - DIR`
# over the same trees, rounds alternating which goes first. Two trees, warm (each read whole
# once before the timed rounds, and nothing left to write back): 10,000 small files in 100
# folders, and 4 files of 1 GiB. GNU tar reads nothing when its archive is /dev/null itself, so
# its archive goes through a pipe (cat) into /dev/null. Prints each rate in MiB/s of the
# files' contents, the helper's against tar's (target: at least tar's rate on both trees), the
# time to the first byte of the helper's reply (curl's time_starttransfer; target: within
# 50 ms), and how far the helper's private dirty memory (Private_Dirty of smaps_rollup, sampled
# every 0.1 s) rose while it sent a ZIP of 100,000 files (target: at most 2 MB).
#
#   bench/archive.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper and bench/bench_files_setup. Needs curl, tar and zip (VANTRY_BENCH=1
# scripts/install). Every request goes to 127.0.0.1. Environment: ROUNDS (5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools curl tar zip
rounds=${ROUNDS:-5}

work=$(mktemp -d)
cleanup() {
  stop_dirty_sampler
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

share=$work/share
mkdir -p "$share/small" "$share/large" "$share/many"
# 10,000 files of 1 to 16 KiB in 100 folders.
python3 - "$share/small" "$share/many" <<'PY'
import os, random, sys
small, many = sys.argv[1], sys.argv[2]
rnd = random.Random(34)
blob = os.urandom(16384)
for d in range(100):
    os.mkdir(f"{small}/d{d:03}")
    for f in range(100):
        n = rnd.randint(1024, 16384)
        with open(f"{small}/d{d:03}/file-{f:03}.bin", "wb") as out:
            out.write(blob[:n])
# 100,000 files of a few bytes in 100 folders: the memory of a large directory.
for d in range(100):
    os.mkdir(f"{many}/folder-{d:03}")
    for f in range(1000):
        with open(f"{many}/folder-{d:03}/photo-{d:03}-{f:04}.jpg", "wb") as out:
            out.write(b"x" * 16)
PY
for i in 1 2 3 4; do dd if=/dev/urandom of="$share/large/part$i.bin" bs=1M count=1024 status=none; done

start_helper "$work"
bytes_of() { du -sb --apparent-size "$share/$1" | cut -f1; }

# The way each reader takes a tree; each prints nothing and fails on an error.
run_tar() { tar cf - -C "$share" "$1" | cat >/dev/null; }
run_zip() { (cd "$share" && zip -0 -r -q - "$1") >/dev/null; }
# helper TREE FORM: the archive from the helper; curl's time to the first byte goes to
# $work/first.
run_helper() {
  local code first
  read -r code first < <(curl -s -o /dev/null -w '%{http_code} %{time_starttransfer}\n' -H "$auth" \
    "http://127.0.0.1:$server_port/v1/archive?root=$root&path=$1&format=$2")
  [ "$code" = 200 ] || { echo "archive: the helper answered $code" >&2; return 1; }
  echo "$first" >"$work/first"
}
# timed CMD...: runs it; prints the seconds it took.
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$server_port/v1/roots"
for tree in small large; do
  size=$(bytes_of "$tree")
  echo "archive: $tree: $size bytes of files, medians of $rounds alternating rounds after one warm-up each"
  run_tar "$tree"
  run_zip "$tree"
  run_helper "$tree" zip >/dev/null
  run_helper "$tree" tar >/dev/null
  sync
  tars=() zips=() hzips=() htars=() firsts=()
  for round in $(seq "$rounds"); do
    order=(tar zip hzip htar)
    [ $((round % 2)) = 0 ] && order=(htar hzip zip tar)
    for who in "${order[@]}"; do
      case $who in
        tar) tars+=("$(timed run_tar "$tree")") ;;
        zip) zips+=("$(timed run_zip "$tree")") ;;
        hzip) hzips+=("$(timed run_helper "$tree" zip)") && firsts+=("$(cat "$work/first")") ;;
        htar) htars+=("$(timed run_helper "$tree" tar)") && firsts+=("$(cat "$work/first")") ;;
      esac
    done
  done
  rate() { awk -v s="$size" -v t="$(median "$@")" 'BEGIN { printf "%.1f\n", s / t / 1048576 }'; }
  tar_rate=$(rate "${tars[@]}")
  zip_rate=$(rate "${zips[@]}")
  hzip_rate=$(rate "${hzips[@]}")
  htar_rate=$(rate "${htars[@]}")
  first_ms=$(awk -v s="$(median "${firsts[@]}")" 'BEGIN { printf "%.1f\n", s * 1000 }')
  echo "archive: $tree: helper zip $hzip_rate MiB/s, helper tar $htar_rate MiB/s, tar $tar_rate MiB/s, zip -0 $zip_rate MiB/s; first byte $first_ms ms"
  figure "$tree: helper zip" "$hzip_rate" MiB/s ">= tar" tar "$tar_rate"
  figure "$tree: helper tar" "$htar_rate" MiB/s ">= tar" tar "$tar_rate"
  figure "$tree: zip -0 (yardstick)" "$zip_rate" MiB/s "-" tar "$tar_rate"
  figure "$tree: first byte" "$first_ms" ms "<= 50 ms"
done

# Memory: a ZIP of 100,000 files, whose central directory is held until the end.
start_dirty_sampler "$work/peak"
run_helper many zip >/dev/null
sleep 0.3
peak_kb=$(cat "$work/peak")
stop_dirty_sampler
echo "archive: helper Private_Dirty $base_kb kB before a ZIP of 100,000 files, $peak_kb kB at most while sent, growth $((peak_kb - base_kb)) kB (target <= 2048 kB)"
figure "ZIP of 100,000 files: memory growth" "$((peak_kb - base_kb))" kB "<= 2048 kB"
