# Shared by the whole-process benchmark scripts: start a server command, learn its loopback
# port from its start line, and stop it. Sourced, not run.

# start_server OUTDIR COMMAND [ARGS...]: runs the command in the background (it should exec
# the server itself, so that $server_pid is the server's process) and sets server_pid and
# server_port from the first "http://127.0.0.1:PORT/" it prints within 15 seconds.
start_server() {
  local out=$1
  shift
  "$@" >"$out/server.out" 2>"$out/server.err" &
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
