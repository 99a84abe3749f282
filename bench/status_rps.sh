#!/usr/bin/env bash
# Requests per second of GET /v1/status on loopback: the given server side by side in one run
# with nginx serving a static file of the same size with the same Content-Type and
# Cache-Control, both driven by wrk with the same settings. Prints both rates and their ratio
# (target: the server reaches at least nginx's rate). With SERVER_CPUS and CLIENT_CPUS (lib.sh)
# both servers share the same processors, nginx with a worker for each, and wrk runs on others.
#
#   bench/status_rps.sh SERVER_COMMAND [ARGS...]
#   e.g. bench/status_rps.sh build/bench/bench/bench_engine
#        bench/status_rps.sh build/bench/vantry-helper -background -config /tmp/x.json
#
# The command must print its address as http://127.0.0.1:PORT/ and stop on SIGINT. Needs wrk,
# nginx and curl (VANTRY_BENCH=1 scripts/install). Every request goes to 127.0.0.1 only.
# Environment: DURATION seconds per round (5), CONNECTIONS (50), THREADS of wrk (2), ROUNDS (3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
[ $# -ge 1 ] || usage
need_tools wrk nginx curl
duration=${DURATION:-5}
connections=${CONNECTIONS:-50}
threads=${THREADS:-2}
rounds=${ROUNDS:-3}

bench_work

start_server "$work" "$@"
server_url="http://127.0.0.1:$server_port/v1/status"
curl -sS --max-time 5 -o "$work/body" -D "$work/headers" "$server_url"
grep -q '^HTTP/1.1 200' "$work/headers" || { echo "status_rps: $server_url did not answer 200" >&2; cat "$work/headers" >&2; exit 1; }
content_type=$(grep -i '^content-type:' "$work/headers" | cut -d' ' -f2- | tr -d '\r')
cache_control=$(grep -i '^cache-control:' "$work/headers" | cut -d' ' -f2- | tr -d '\r')
body_size=$(stat -c %s "$work/body")

# nginx: the same bytes as a static file, the same two headers, a worker per core.
mkdir -p "$work/www/v1"
cp "$work/body" "$work/www/v1/status"
start_nginx "$work" "$work/www" "  server_tokens off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  types { }
  default_type \"$content_type\";" "    location = /v1/status { add_header Cache-Control \"$cache_control\"; }"
nginx_url="http://127.0.0.1:$nginx_port/v1/status"
curl -sS --max-time 5 -o "$work/nginx.body" -D "$work/nginx.headers" "$nginx_url"
cmp -s "$work/body" "$work/nginx.body" || { echo "status_rps: nginx serves other bytes" >&2; exit 1; }
grep -qi "^content-type: $content_type" "$work/nginx.headers" || { echo "status_rps: nginx's Content-Type differs" >&2; cat "$work/nginx.headers" >&2; exit 1; }

rate() {  # rate URL -> requests per second
  on_client_cpus wrk -t"$threads" -c"$connections" -d"${duration}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
echo "status_rps: GET /v1/status, $body_size-byte body, wrk -t$threads -c$connections -d${duration}s, medians of $rounds alternating rounds"
server_rates=()
nginx_rates=()
for round in $(seq "$rounds"); do
  n=$(rate "$nginx_url")
  s=$(rate "$server_url")
  printf 'status_rps: round %d: nginx %.0f req/s, server %.0f req/s\n' "$round" "$n" "$s"
  nginx_rates+=("$n")
  server_rates+=("$s")
done
server_rate=$(median "${server_rates[@]}")
nginx_rate=$(median "${nginx_rates[@]}")
awk -v s="$server_rate" -v n="$nginx_rate" 'BEGIN {
  printf "status_rps: server %.0f req/s, nginx %.0f req/s, ratio %.2f (target >= 1.00)\n", s, n, s / n
}'
figure "GET /v1/status, $(basename "$1")" "$server_rate" req/s ">= 1.00 x nginx" nginx "$nginx_rate"
