#!/usr/bin/env bash
# Thumbnails at 256 of COUNT JPEGs of 12 megapixels (4000 x 3000) that the benchmark makes:
# through vantry-helper's GET /v1/thumbnail with a cold cache (curl, four at a time), against
# `vipsthumbnail --size 256` over the same files (one run, its own threads) and ImageMagick's
# `convert -thumbnail 256x256` (four at a time), rounds alternating. Targets: the helper within
# 1.2 times vipsthumbnail's time and below ImageMagick's; then a warm pass (every thumbnail
# fresh in the cache) at least 5,000 thumbnails a second, beside nginx serving the same PNG
# files to the same curl command (what curl itself allows); and the helper's private dirty
# memory after the runs within 1 MB of before (the decoder processes hold the pictures).
#
#   bench/thumbs.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON holding
# vantry-helper, vantry-thumbnailer and bench/bench_files_setup. Needs curl, vips,
# vipsthumbnail, convert and nginx (VANTRY_BENCH=1 scripts/install). Every request goes to 127.0.0.1;
# the thumbnail cache is a folder of the run ($XDG_CACHE_HOME). Environment: COUNT (200),
# ROUNDS (3), WARM_REPEAT (how many times the warm pass asks for every thumbnail: 25, so the
# pass is long enough that curl's own start does not count), WARM_ROUNDS (5: a warm pass lasts
# about a second, so one busy moment of the machine moves a single figure).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools curl vips vipsthumbnail convert nginx
count=${COUNT:-200}
rounds=${ROUNDS:-3}
warm_repeat=${WARM_REPEAT:-25}
warm_rounds=${WARM_ROUNDS:-5}

work=$(mktemp -d)
cleanup() {
  stop_server
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

# One 12-megapixel picture with detail everywhere, saved as COUNT files of their own.
mkdir -p "$work/share" "$work/cache/thumbnails" "$work/out"
vips zone "$work/zone.v" 4000 3000
vips linear "$work/zone.v" "$work/grey.v" 127 128 --uchar
vips bandjoin "$work/grey.v $work/grey.v $work/grey.v" "$work/rgb.v"
vips copy "$work/rgb.v" "$work/photo.jpg[Q=85]" --interpretation srgb
for i in $(seq -w "$count"); do cp "$work/photo.jpg" "$work/share/p$i.jpg"; done

# The settings in a folder of their own: the helper keeps its settings folder (and all inside
# it) out of every file route.
export XDG_CACHE_HOME=$work/cache
mkdir -p "$work/settings"
read -r root token < <("$setup" "$work/settings/config.json" "$work/share")
auth="Authorization: Bearer $token"
start_server "$work" env VANTRY_INTERNET_PROBES= "$helper" -background -config "$work/settings/config.json"
curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$server_port/v1/roots"
before_kb=$(dirty_kb)

# url_lists NAME FORMAT FILE...: curl's list of FORMAT (a printf format of one file name) for
# every FILE in $work/NAME, and the same list warm_repeat times in $work/warm-NAME.
url_lists() {
  local name=$1 format=$2 f
  shift 2
  for f in "$@"; do
    printf "url = \"$format\"\noutput = \"/dev/null\"\n" "$(basename "$f")"
  done >"$work/$name"
  for _ in $(seq "$warm_repeat"); do cat "$work/$name"; done >"$work/warm-$name"
}
url_lists urls "http://127.0.0.1:$server_port/v1/thumbnail?root=$root&path=%s&size=256" "$work"/share/*.jpg
# helper_pass [URLS N]: every thumbnail of the list once (the cold list by default), four
# requests at a time on kept connections; fails unless each of the N answered 200.
helper_pass() {
  local codes list=${1:-$work/urls} n=${2:-$count}
  codes=$(curl -s --no-progress-meter -Z --parallel-max 4 -H "$auth" -w '%{http_code}\n' -K "$list" | sort | uniq -c)
  [ "$codes" = "$(printf '%7d 200' "$n")" ] || { echo "thumbs: helper answered: $codes" >&2; return 1; }
}
warm_pass() { helper_pass "$work/warm-urls" "$((count * warm_repeat))"; }
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'; }
cold_helper() { rm -rf "$work/cache/thumbnails/"*; helper_pass; }
vips_pass() { vipsthumbnail --size 256 -o "$work/out/%s.png" "$work"/share/*.jpg; }
magick_pass() {
  ls "$work/share" | xargs -P 4 -I{} convert "$work/share/{}" -thumbnail 256x256 "$work/out/{}.im.png"
}

echo "thumbs: $count JPEGs of 4000x3000, thumbnails at 256, medians of $rounds alternating rounds"
hs=() vs=() ms=()
for round in $(seq "$rounds"); do
  h=$(seconds cold_helper)
  v=$(seconds vips_pass)
  m=$(seconds magick_pass)
  echo "thumbs: round $round: helper $h s, vipsthumbnail $v s, convert $m s"
  hs+=("$h") vs+=("$v") ms+=("$m")
done
h=$(median "${hs[@]}") v=$(median "${vs[@]}") m=$(median "${ms[@]}")

# Warm: every thumbnail fresh in the cache; nginx serves copies of the same cached files.
mkdir -p "$work/nginx/png"
cp "$work"/cache/thumbnails/large/*.png "$work/nginx/png/"
start_nginx "$work/nginx" "$work/nginx/png"
url_lists nginx-urls "http://127.0.0.1:$nginx_port/%s" "$work"/nginx/png/*.png
nginx_pass() { helper_pass "$work/warm-nginx-urls" "$((count * warm_repeat))"; }
ws=() ns=()
for round in $(seq "$warm_rounds"); do
  ws+=("$(seconds warm_pass)")
  ns+=("$(seconds nginx_pass)")
done
stop_nginx
rate() { awk -v n="$((count * warm_repeat))" -v s="$1" 'BEGIN { printf "%.0f", n / s }'; }
warm=$(rate "$(median "${ws[@]}")")
nginx_warm=$(rate "$(median "${ns[@]}")")
after_kb=$(dirty_kb)

awk -v h="$h" -v v="$v" -v m="$m" -v w="$warm" -v n="$nginx_warm" -v b="$before_kb" -v a="$after_kb" 'BEGIN {
  printf "thumbs: cold helper %.2f s, vipsthumbnail %.2f s (ratio %.2f, target <= 1.2), convert %.2f s (ratio %.2f, target < 1)\n", h, v, h / v, m, h / m
  printf "thumbs: warm %d thumbnails/s (target >= 5000), nginx serving the same files %d/s\n", w, n
  printf "thumbs: helper Private_Dirty %d kB before, %d kB after (growth %d kB, target <= 1024 kB)\n", b, a, a - b
}'
figure "$count thumbnails cold, vs vipsthumbnail" "$h" s "<= 1.2 x vipsthumbnail" vipsthumbnail "$v"
figure "$count thumbnails cold, vs convert" "$h" s "< 1 x convert" convert "$m"
figure "warm cache, vs nginx serving the PNGs" "$warm" "thumbs/s" ">= 5000 thumbs/s" nginx "$nginx_warm"
figure "private dirty growth after" "$((after_kb - before_kb))" kB "<= 1024 kB"
