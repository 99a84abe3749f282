#!/usr/bin/env bash
# Requests per second of the full settings page (GET / with the settings cookie: a fresh nonce,
# word map and boot record rendered each time) against two yardsticks in the same run: nginx
# serving the same bytes as a static file, and the helper's own GET /v1/status. Rounds
# alternate the three; the medians are printed with the page's share of each yardstick.
#
#   bench/page.sh [BUILD_DIR]     (default build/bench, see bench/CMakeLists.txt)
#
# Needs wrk, nginx and curl (VANTRY_BENCH=1 scripts/install). Every request goes to 127.0.0.1.
# Environment: DURATION seconds per run (3), CONNECTIONS (20), THREADS of wrk (2), ROUNDS (3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
[ "${1:-}" = "-h" ] && usage
need_tools wrk nginx curl
use_build "${1:-}"
duration=${DURATION:-3}
connections=${CONNECTIONS:-20}
threads=${THREADS:-2}
rounds=${ROUNDS:-3}

bench_work

mkdir -p "$work/share"
start_helper "$work"
secret=$(sed -n 's/.*"adminSecret": *"\([0-9a-f]*\)".*/\1/p' "$settings_file")
[ -n "$secret" ] || { echo "page: no settings secret in $settings_file" >&2; exit 1; }
cookie="Cookie: vch_admin=$secret"
page_url="http://127.0.0.1:$server_port/"
status_url="http://127.0.0.1:$server_port/v1/status"
curl -sS --max-time 5 -H "$cookie" -o "$work/page.html" "$page_url"
grep -q 'id="code-card"' "$work/page.html" || { echo "page: $page_url gave no full page" >&2; exit 1; }
page_size=$(stat -c %s "$work/page.html")

mkdir -p "$work/www"
cp "$work/page.html" "$work/www/index.html"
start_nginx "$work" "$work/www" "  server_tokens off;
  keepalive_requests 100000000;
  types { text/html html; }"
nginx_url="http://127.0.0.1:$nginx_port/index.html"

rate() {  # rate URL [HEADER] -> requests per second
  local args=(-t"$threads" -c"$connections" -d"${duration}s")
  [ -n "${2:-}" ] && args+=(-H "$2")
  wrk "${args[@]}" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "page: GET / (full page, $page_size bytes), wrk -t$threads -c$connections -d${duration}s, $rounds alternating rounds"
: >"$work/nginx.rates"; : >"$work/page.rates"; : >"$work/status.rates"
for round in $(seq "$rounds"); do
  n=$(rate "$nginx_url"); p=$(rate "$page_url" "$cookie"); s=$(rate "$status_url")
  printf 'page: round %d: nginx %.0f, page %.0f, status %.0f req/s\n' "$round" "$n" "$p" "$s"
  echo "$n" >>"$work/nginx.rates"; echo "$p" >>"$work/page.rates"; echo "$s" >>"$work/status.rates"
done
awk -v n="$(median <"$work/nginx.rates")" -v p="$(median <"$work/page.rates")" -v s="$(median <"$work/status.rates")" 'BEGIN {
  printf "page: medians: page %.0f req/s, nginx (same bytes) %.0f req/s (%.2f), helper status %.0f req/s (%.2f)\n", p, n, p / n, s, p / s
}'
