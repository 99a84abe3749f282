# Shared by the whole-process benchmark scripts: the usage text, the tools and the build a
# script needs, a server command started and stopped (the helper among them), and nginx, the
# yardstick run beside it. Sourced, not run; messages are led by the script's name.

bench_name=$(basename "$0" .sh)
# A helper started by a benchmark asks no host beyond loopback: no internet probe, no update
# check.
export VANTRY_INTERNET_PROBES="" VANTRY_UPDATE_MANIFEST=""
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# usage: prints the script's head comment (its lines after the first up to the first that is
# not a comment) to standard error and ends the script with status 2.
usage() {
  sed -n '2,$ { /^#/!q; p }' "$0" >&2
  exit 2
}

# need_tools TOOL...: ends the script with status 2, naming the tool, when one is not on the
# PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$bench_name: $tool is missing (VANTRY_BENCH=1 scripts/install)" >&2; exit 2; }
  done
}

# use_build [BUILD_DIR]: sets helper and setup to vantry-helper and bench/bench_files_setup of
# BUILD_DIR (default build/bench of this checkout), a release build made with -DVANTRY_BENCH=ON;
# ends the script with status 2 when either is missing.
use_build() {
  local build=${1:-$bench_dir/../build/bench} f
  helper=$build/vantry-helper
  setup=$build/bench/bench_files_setup
  for f in "$helper" "$setup"; do
    [ -x "$f" ] || { echo "$bench_name: $f is missing; build it (see the head of $0)" >&2; exit 2; }
  done
  # A program just built is still unwritten in the page cache, and its mapped pages count as
  # private dirty until the system writes them: written now, they cannot shrink a later figure.
  sync
}

# on_server_cpus COMMAND [ARGS...] and on_client_cpus: run the command pinned to the processors
# SERVER_CPUS or CLIENT_CPUS name (taskset -c lists, such as "0,1" and "2,3"), or unpinned when
# unset: servers and their yardsticks share the server's, the load generators get their own.
# The command replaces the shell that runs the function, so a background job's $! is its pid.
on_server_cpus() { if [ -n "${SERVER_CPUS:-}" ]; then exec taskset -c "$SERVER_CPUS" "$@"; else exec "$@"; fi; }
on_client_cpus() { if [ -n "${CLIENT_CPUS:-}" ]; then taskset -c "$CLIENT_CPUS" "$@"; else "$@"; fi; }
# The processors the servers may use: SERVER_CPUS counted, or all.
server_cpu_count() {
  if [ -n "${SERVER_CPUS:-}" ]; then taskset -c "$SERVER_CPUS" nproc; else nproc; fi
}

# start_server OUTDIR COMMAND [ARGS...]: runs the command in the background (it should exec
# the server itself, so that $server_pid is the server's process) and sets server_pid and
# server_port from the first "http://127.0.0.1:PORT/" it prints within 15 seconds.
start_server() {
  local out=$1
  shift
  (on_server_cpus "$@") >"$out/server.out" 2>"$out/server.err" &
  server_pid=$!
  server_port=""
  for _ in $(seq 150); do
    server_port=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*/' "$out/server.out" 2>/dev/null |
      sed 's|.*:\([0-9]*\)/|\1|' || true)
    [ -n "$server_port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the server printed no http://127.0.0.1:PORT/ address; its output:" >&2
  cat "$out/server.out" "$out/server.err" >&2
  return 1
}

# start_helper WORKDIR [FOLDER...]: writes the settings file WORKDIR/settings/config.json
# (settings_file) with bench_files_setup (use_build first), in a folder of its own since the
# helper keeps its settings folder out of every file route, sharing WORKDIR/share (and each
# FOLDER); sets root to that folder's id,
# more_roots to the ids of the FOLDERs, setup_out to all bench_files_setup printed, token to the
# access token and auth to its
# Authorization header, and starts vantry-helper on those settings with start_server, its
# internet probe off.
start_helper() {
  local work=$1 ids
  shift
  settings_file=$work/settings/config.json
  mkdir -p "$work/settings"
  ids=$("$setup" "$settings_file" "$work/share" "$@") ||
    { echo "$bench_name: $setup failed" >&2; return 1; }
  read -r root token more_roots <<<"$ids"
  setup_out=$ids
  auth="Authorization: Bearer $token"
  start_server "$work" env VANTRY_INTERNET_PROBES= "$helper" -background -config "$settings_file"
}

# stop_server: interrupts the server and waits for it; a server still running 10 seconds later
# is terminated, and 10 seconds after that killed.
stop_server() {
  [ -n "${server_pid:-}" ] || return 0
  local sig
  for sig in INT TERM KILL; do
    kill -"$sig" "$server_pid" 2>/dev/null || break
    for _ in $(seq 100); do
      kill -0 "$server_pid" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# free_port: prints a loopback TCP port on which nothing listens, the first free one of 20
# picked at random from 20000-40000; fails when all 20 are taken.
free_port() {
  local port
  for port in $(shuf -i 20000-40000 -n 20); do
    ss -ltn "sport = :$port" | grep -q LISTEN && continue
    echo "$port"
    return 0
  done
  return 1
}

# start_nginx WORKDIR ROOT_DIR [HTTP_LINES [SERVER_LINES]]: runs nginx in the background, a
# worker per server processor (on_server_cpus), serving ROOT_DIR on a free loopback port with HTTP_LINES added to its http
# block and SERVER_LINES to its server block; its configuration, pid, logs and temporary
# files stay in WORKDIR. Run as root, its workers stay root so that they read what root can.
# Sets nginx_pid and nginx_port and returns once nginx answers; fails, showing what nginx
# said, when it has not answered within 5 seconds.
start_nginx() {
  local work=$1 root_dir=$2 http_lines=${3:-} server_lines=${4:-}
  nginx_port=$(free_port) || { echo "$bench_name: no free port for nginx" >&2; return 1; }
  mkdir -p "$work/tmp"
  chmod -R a+rX "$work"
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<CONF
worker_processes $(server_cpu_count);
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
$http_lines
  server {
    listen 127.0.0.1:$nginx_port;
    root $root_dir;
$server_lines
  }
}
CONF
  } >"$work/nginx.conf"
  (on_server_cpus nginx -c "$work/nginx.conf" -p "$work") 2>"$work/nginx.start" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$bench_name: nginx did not answer on 127.0.0.1:$nginx_port; it said:" >&2
  cat "$work/nginx.start" "$work/nginx.err" >&2 2>/dev/null || true
  return 1
}

# stop_nginx: asks nginx to finish gracefully and waits for it.
stop_nginx() {
  [ -n "${nginx_pid:-}" ] || return 0
  kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

# bench_work: sets work to a new temporary folder that goes, with the server and nginx, when
# the script ends.
bench_work() {
  work=$(mktemp -d)
  trap 'stop_server; stop_nginx; rm -rf "$work"' EXIT
}

# figure WHAT VALUE UNIT TARGET [YARDSTICK YARDSTICK_VALUE]: a row of the table that bench/run
# prints, appended to the file named by BENCH_TABLE (nothing when it is unset): the figure,
# its yardstick measured in the same run and their ratio, and the target.
figure() {
  [ -n "${BENCH_TABLE:-}" ] || return 0
  local what=$1 value=$2 unit=$3 target=$4 yard=${5:--} yard_value=${6:-}
  awk -v b="$bench_name" -v w="$what" -v v="$value" -v u="$unit" -v t="$target" -v y="$yard" -v yv="$yard_value" '
    function shown(x) { return sprintf((x >= 100 || x == int(x)) ? "%.0f %s" : "%.2f %s", x, u) }
    BEGIN {
      yardstick = "-"; ratio = "-"
      if (yv != "") { yardstick = y " " shown(yv); ratio = (yv == 0 ? "-" : sprintf("%.2f", v / yv)) }
      printf "%s\t%s\t%s\t%s\t%s\t%s\n", b, w, shown(v), yardstick, ratio, t
    }' >>"$BENCH_TABLE"
}

# dirty_kb: the server's private dirty memory in kB (Private_Dirty of its smaps_rollup).
dirty_kb() { awk '/^Private_Dirty:/ {print $2}' "/proc/$server_pid/smaps_rollup"; }

# start_dirty_sampler FILE: sets base_kb to the server's private dirty memory now and keeps the
# highest level seen since, sampled every 0.1 s, in FILE; sets sampler_pid.
start_dirty_sampler() {
  local file=$1
  base_kb=$(dirty_kb)
  echo "$base_kb" >"$file"
  (
    peak=$base_kb
    while kill -0 "$server_pid" 2>/dev/null; do
      kb=$(dirty_kb 2>/dev/null || echo 0)
      [ "${kb:-0}" -gt "$peak" ] && peak=$kb && echo "$peak" >"$file"
      sleep 0.1
    done
  ) &
  sampler_pid=$!
}

# stop_dirty_sampler: ends the sampler of start_dirty_sampler, if one runs.
stop_dirty_sampler() {
  [ -n "${sampler_pid:-}" ] || return 0
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
}

# now: the time in seconds, with nanoseconds.
now() { date +%s.%N; }

# median N...: the middle value (the mean of the two middle ones for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
