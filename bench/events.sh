#!/usr/bin/env bash
# Change events of vantry-helper (GET /v1/events) over loopback, from files the script makes
# in a shared folder: the latency from a file's creation to its event at a client, p50 and p95
# over SINGLES single changes (target: p95 under 50 ms); a burst of BURST files made in one
# folder at once: how many events it gave and the time from its first file until an event
# covered its last name, with the helper's private dirty growth (target under 1 MB); and IDLE
# idle streams held for 10 s: the helper's wake-ups a second (context switches of all its
# threads; target 0 beyond the streams' 25 s keep-alive comments) and the memory they cost
# (target under 1 MB). There is no other program to compare with: each figure is the time
# the helper adds to the kernel's own notification.
#
#   bench/events.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is a release build made with -DVANTRY_BENCH=ON that holds
# vantry-helper and bench/bench_files_setup. Needs python3. Environment: SINGLES (1000),
# BURST (10000), IDLE (100).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
use_build "${1:-}"
need_tools python3
singles=${SINGLES:-1000}
burst=${BURST:-10000}
idle=${IDLE:-100}
bench_work
mkdir -p "$work/share/lat" "$work/share/burst"
# Eight streams an account at most: the idle streams come from accounts of their own.
export BENCH_ACCOUNTS=$(((idle + 7) / 8))
start_helper "$work"
accounts=$(printf "%s %s\n" "$root" "$token"; tail -n +2 <<<"$setup_out")

client() {
  python3 - "$server_port" "$@" <<'PY'
import os, socket, sys, time, json
port = int(sys.argv[1]); mode = sys.argv[2]

def stream(root, token, path):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"GET /v1/events?root={root}&path={path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, _, rest = buf.partition(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n")[0]:
        sys.exit(f"events: the stream was refused: {head.decode(errors='replace')}")
    return s, rest

def events(s, rest):
    # Yields the data of each change event (chunked framing is read through as text: the
    # chunk sizes stand on lines of their own between events).
    buf = rest
    while True:
        while b"\n\n" in buf:
            block, _, buf = buf.partition(b"\n\n")
            for line in block.split(b"\n"):
                if line.startswith(b"data: "):
                    yield json.loads(line[6:])
        more = s.recv(65536)
        if not more:
            return
        buf += more

if mode == "latency":
    root, token, folder, count = sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
    s, rest = stream(root, token, "lat")
    it = events(s, rest)
    lat = []
    for i in range(count):
        name = f"f{i}"
        t0 = time.monotonic()
        open(os.path.join(folder, name), "w").close()
        for d in it:
            if name in d.get("names", []) or d.get("names") == []:
                break
        lat.append((time.monotonic() - t0) * 1000)
    lat.sort()
    print(f"{lat[len(lat) // 2]:.2f} {lat[int(len(lat) * 0.95)]:.2f}")
elif mode == "burst":
    root, token, folder, count = sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
    s, rest = stream(root, token, "burst")
    it = events(s, rest)
    t0 = time.monotonic()
    for i in range(count):
        open(os.path.join(folder, f"b{i}"), "w").close()
    last, n = f"b{count - 1}", 0
    for d in it:
        n += 1
        if last in d.get("names", []) or d.get("names") == []:
            break
    print(f"{n} {(time.monotonic() - t0) * 1000:.1f}")
elif mode == "idle":
    # Holds COUNT streams, eight for each account of the file ACCOUNTS ("root token" lines),
    # for SECONDS, and prints the helper's (PID) context switches a second meanwhile and its
    # private dirty memory in kB before the streams and while they are held.
    count, seconds, accounts, pid = int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6]
    def switches():
        n = 0
        for t in os.listdir(f"/proc/{pid}/task"):
            try:
                for line in open(f"/proc/{pid}/task/{t}/status"):
                    if "ctxt_switches" in line:
                        n += int(line.split()[-1])
            except FileNotFoundError:
                pass
        return n
    def dirty():
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    lines = [l.split() for l in open(accounts).read().splitlines() if l.strip()]
    s0 = switches()
    time.sleep(seconds)
    alone = (switches() - s0) / seconds
    before = dirty()
    held = [stream(*lines[i // 8], "")[0] for i in range(count)]
    time.sleep(1)
    held_kb = dirty()
    s0 = switches()
    time.sleep(seconds)
    print(f"{(switches() - s0) / seconds:.1f} {alone:.1f} {before} {held_kb}")
PY
}

read -r p50 p95 <<<"$(client latency "$root" "$token" "$work/share/lat" "$singles")"
echo "events: $singles single changes: p50 $p50 ms, p95 $p95 ms (target p95 < 50 ms)"
figure "single change to its event, p50" "$p50" ms "-"
figure "single change to its event, p95" "$p95" ms "< 50 ms"

before=$(dirty_kb)
start_dirty_sampler "$work/peak"
read -r count ms <<<"$(client burst "$root" "$token" "$work/share/burst" "$burst")"
stop_dirty_sampler
peak=$(cat "$work/peak")
echo "events: a burst of $burst files: $count events, the last name covered after $ms ms; private dirty $before kB before, $peak kB at most (growth $((peak - before)) kB, target < 1024 kB)"
figure "burst of $burst files: events" "$count" events "-"
figure "burst of $burst files: last name covered" "$ms" ms "-"
figure "burst of $burst files: private dirty growth" "$((peak - before))" kB "< 1024 kB"

echo "$accounts" >"$work/accounts"
read -r rate alone quiet_kb held_kb <<<"$(client idle "$idle" 10 "$work/accounts" "$server_pid")"
comments=$(awk -v n="$idle" 'BEGIN {printf "%.1f", n / 25}')
echo "events: $idle idle streams: $rate wake-ups a second over 10 s ($alone without them; their keep-alive comments, one each 25 s, are $comments a second); private dirty $quiet_kb kB before, $held_kb kB held ($((held_kb - quiet_kb)) kB, target < 1024 kB)"
figure "$idle idle streams: wake-ups a second" "$rate" "/s" "keep-alives $comments/s" "without streams" "$alone"
figure "$idle idle streams: private dirty" "$((held_kb - quiet_kb))" kB "< 1024 kB"
