#!/usr/bin/env bash
# Memory of a serving process: resident size and private dirty memory (Private_Dirty of
# /proc/PID/smaps_rollup: the part that is the process's own and can be neither shared nor
# dropped) when idle, with 1,000 open keep-alive connections that have each had a reply, and
# one, three and ten seconds after they closed; and the threads with the connections open.
# Targets: idle private dirty at most 1.5 MB, at most idle + 0.5 MB ten seconds after the burst's
# end, and at most 64 threads (a connection that waits holds none).
#
#   bench/memory.sh SERVER_COMMAND [ARGS...]
#   e.g. bench/memory.sh build/bench/bench/bench_engine
#
# The command must exec the server (so that its process is the one measured), print its
# address as http://127.0.0.1:PORT/ and stop on SIGINT. Connections go to 127.0.0.1 only.
# Environment: CONNECTIONS (1000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
[ $# -ge 1 ] || usage
connections=${CONNECTIONS:-1000}

work=$(mktemp -d)
fds=()
cleanup() {
  for fd in "${fds[@]}"; do exec {fd}>&- 2>/dev/null || true; done
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 4096 2>/dev/null || true

report() {  # report LABEL: prints the figures, sets dirty_mb to the private dirty MB and threads
  awk -v label="$1" -v threads="$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")" '
    /^Rss:/ {rss = $2} /^Private_Dirty:/ {pd = $2}
    END {printf "memory: %-26s rss %6.2f MB   private dirty %6.2f MB   threads %d\n", label, rss / 1024, pd / 1024, threads}
  ' "/proc/$server_pid/smaps_rollup"
  dirty_mb=$(awk '/^Private_Dirty:/ {print $2 / 1024}' "/proc/$server_pid/smaps_rollup")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")
}

# get FD: sends GET /v1/status on the open connection FD and reads the whole reply.
get() {
  local fd=$1 line length=0
  printf 'GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$server_port" >&"$fd"
  IFS= read -r -t 5 -u "$fd" line || { echo "memory: no reply" >&2; return 1; }
  case $line in "HTTP/1.1 200"*) ;; *) echo "memory: reply $line" >&2; return 1 ;; esac
  while IFS= read -r -t 5 -u "$fd" line && [ "$line" != $'\r' ]; do
    case ${line,,} in content-length:*) length=${line#*: } length=${length%$'\r'} ;; esac
  done
  [ "$length" -gt 0 ] && read -r -t 5 -N "$length" -u "$fd" _
  return 0
}

start_server "$work" "$@"
sleep 0.5
report "started"
exec {fd}<>"/dev/tcp/127.0.0.1/$server_port"
get "$fd"
exec {fd}>&-
sleep 1
report "idle after one request"
idle_mb=$dirty_mb

for _ in $(seq "$connections"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$server_port"
  fds+=("$fd")
  get "$fd"
done
sleep 1
report "$connections keep-alive connections"
busy_mb=$dirty_mb
busy_threads=$threads

for fd in "${fds[@]}"; do exec {fd}>&-; done
fds=()
sleep 1
report "1 s after they closed"
sleep 2
report "3 s after they closed"
after3_mb=$dirty_mb
sleep 7
report "10 s after they closed"
name=$(basename "$1")
figure "$name idle, private dirty" "$idle_mb" MB "<= 1.5 MB"
figure "$name $connections connections, private dirty" "$busy_mb" MB "-"
figure "$name $connections connections, threads" "$busy_threads" threads "<= 64"
figure "$name 3 s after, private dirty" "$after3_mb" MB "-"
figure "$name 10 s after, private dirty" "$dirty_mb" MB "<= $(awk -v i="$idle_mb" 'BEGIN {printf "%.2f", i + 0.5}') MB (idle + 0.5)"
