#!/usr/bin/env bash
# Resumable uploads and content hashes over loopback, each beside its yardstick in one run:
#   upload: one large file through tus-js-client (node, the protocol's own client) in 8 MiB and
#           in 64 MiB pieces, against the plain PUT /v1/file of the same file by curl, rounds
#           alternating the order (target: tus with 64 MiB pieces reaches at least 0.9 of PUT);
#   hash:   GET /v1/hash?algo=sha256 of the same warm file against sha256sum of it, rounds
#           alternating (target: at most 1.1 times the time of sha256sum).
#
#   bench/resumable.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper and bench/bench_files_setup. Needs curl, sha256sum, node and tus-js-client in
# tests/browser/node_modules (scripts/browser-setup). Every request goes to 127.0.0.1; the
# helper's backend address is a loopback port where nothing answers and its internet probe is
# off. Environment: SIZE_MB (1024), ROUNDS (3), SERVER_CPUS (the helper and sha256sum) and
# CLIENT_CPUS (node and curl), taskset -c lists.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools curl sha256sum node
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-3}
modules=$here/../tests/browser/node_modules
[ -d "$modules/tus-js-client" ] || { echo "resumable: tus-js-client is missing; run scripts/browser-setup" >&2; exit 2; }

bench_work
mkdir -p "$work/share" "$work/src"
dd if=/dev/urandom of="$work/src/big.bin" bs=1M count="$size_mb" status=none
size=$(stat -c %s "$work/src/big.bin")
start_helper "$work"
base="http://127.0.0.1:$server_port"

# The client: one upload of FILE in PIECE-byte pieces; prints the seconds the upload took.
cat >"$work/tus.mjs" <<EOF
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
const tus = createRequire("$modules/")("tus-js-client");
const [file, piece] = [process.argv[2], Number(process.argv[3])];
// The file in the client's memory before the clock starts, as a page holds a File: pieces are
// slices of it, not copies.
const data = readFileSync(file);
const started = process.hrtime.bigint();
await new Promise((resolve, reject) => {
  const u = new tus.Upload(data, {
    endpoint: "$base/v1/uploads", chunkSize: piece, retryDelays: null,
    headers: { Authorization: process.env.AUTH },
    metadata: { root: "$root", path: "", name: "tus.bin", conflict: "replace" },
    onSuccess: resolve, onError: reject,
  });
  u.start();
});
console.log(Number(process.hrtime.bigint() - started) / 1e9);
EOF

tus_upload() { AUTH=${auth#Authorization: } on_client_cpus node "$work/tus.mjs" "$work/src/big.bin" "$1"; }
put_upload() {
  local out
  out=$(on_client_cpus curl -s -o "$work/reply" -w '%{http_code} %{time_total}' -H "$auth" -H 'Expect:' -T "$work/src/big.bin" \
    "$base/v1/file?root=$root&path=&name=put.bin&conflict=replace")
  [ "${out%% *}" = 201 ] || { echo "resumable: PUT answered $out: $(cat "$work/reply")" >&2; exit 1; }
  echo "${out#* }"
}
hash_once() {
  local out
  out=$(on_client_cpus curl -s -o "$work/hash" -w '%{http_code} %{time_total}' -H "$auth" "$base/v1/hash?root=$root&path=put.bin&algo=sha256")
  [ "${out%% *}" = 200 ] || { echo "resumable: hash answered $out" >&2; exit 1; }
  echo "${out#* }"
}
sum_once() {
  local t0 t1
  t0=$(now)
  (on_server_cpus sha256sum "$work/share/put.bin") >"$work/sum"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

echo "resumable: ${size}-byte file from the page cache, $rounds rounds alternating, medians"
# Warm-up: each way once, checked whole.
put_upload >/dev/null
tus_upload $((64 << 20)) >/dev/null
cmp -s "$work/src/big.bin" "$work/share/tus.bin" || { echo "resumable: the tus upload differs from its source" >&2; exit 1; }
sync
put_times=() tus8_times=() tus64_times=()
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    p=$(put_upload); t8=$(tus_upload $((8 << 20))); t64=$(tus_upload $((64 << 20)))
  else
    t64=$(tus_upload $((64 << 20))); t8=$(tus_upload $((8 << 20))); p=$(put_upload)
  fi
  sync
  awk -v r="$round" -v s="$size" -v p="$p" -v a="$t8" -v b="$t64" 'BEGIN {
    printf "resumable: round %d: PUT %.0f MiB/s, tus 8 MiB %.0f MiB/s, tus 64 MiB %.0f MiB/s\n", r, s / p / 1048576, s / a / 1048576, s / b / 1048576 }'
  put_times+=("$p") tus8_times+=("$t8") tus64_times+=("$t64")
done
put=$(median "${put_times[@]}")
tus8=$(median "${tus8_times[@]}")
tus64=$(median "${tus64_times[@]}")
mibs() { awk -v s="$size" -v t="$1" 'BEGIN { print s / t / 1048576 }'; }
awk -v s="$size" -v p="$put" -v a="$tus8" -v b="$tus64" 'BEGIN {
  printf "resumable: PUT %.0f MiB/s; tus 8 MiB pieces %.0f MiB/s (%.2f of PUT); tus 64 MiB pieces %.0f MiB/s (%.2f of PUT, target >= 0.9)\n",
    s / p / 1048576, s / a / 1048576, p / a, s / b / 1048576, p / b }'
figure "tus upload ${size_mb} MiB, 64 MiB pieces" "$(mibs "$tus64")" MiB/s ">= 0.9 x PUT" PUT "$(mibs "$put")"
figure "tus upload ${size_mb} MiB, 8 MiB pieces" "$(mibs "$tus8")" MiB/s "(none)" PUT "$(mibs "$put")"

# Hashes of the warm file.
hash_once >/dev/null
sum_once >/dev/null
want=$(cut -d' ' -f1 "$work/sum")
grep -q "\"hash\":\"$want\"" "$work/hash" || { echo "resumable: the hash differs from sha256sum's" >&2; exit 1; }
hash_times=() sum_times=()
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then h=$(hash_once); s=$(sum_once); else s=$(sum_once); h=$(hash_once); fi
  echo "resumable: hash round $round: GET /v1/hash $h s, sha256sum $s s"
  hash_times+=("$h") sum_times+=("$s")
done
hash=$(median "${hash_times[@]}")
sum=$(median "${sum_times[@]}")
awk -v h="$hash" -v s="$sum" 'BEGIN { printf "resumable: GET /v1/hash %.2f s, sha256sum %.2f s, ratio %.2f (target <= 1.1)\n", h, s, h / s }'
figure "sha256 of ${size_mb} MiB" "$hash" s "<= 1.1 x sha256sum" sha256sum "$sum"
