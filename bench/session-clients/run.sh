#!/usr/bin/env bash
# What clients cost a session: threads, resident memory and descriptors of
# one session (child `sleep`) at rest, with 10,000 idle keep-alive clients,
# and with 1,000 clients each holding a header of almost 1 MiB that never
# ends (just under the 1 MiB limit, so none is refused). A fresh /ping is
# timed with curl under each load.
#
# Usage: bench/session-clients/run.sh [path/to/tavo-session] [idle clients] [half-sent clients]
set -euo pipefail

session=${1:-build/tavo-session/tavo-session}
idle=${2:-10000}
halfSent=${3:-1000}
port=${BENCH_PORT:-19998}

[ -x "$session" ] || { echo "no tavo-session binary at $session" >&2; exit 1; }
# The clients need a descriptor each on this side too.
ulimit -Sn "$(ulimit -Hn)"

. "$(dirname "$0")/../session.sh"
start_session "$session" "$port"
clients=
trap 'kill $clients 2>/dev/null || true; stop_session' EXIT
sleep 0.5  # the last threads start just after the child

report() {
  local threads rss fds ping
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  rss=$(awk '/^VmRSS:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status")
  fds=$(ls "/proc/$pid/fd" | wc -l)
  ping=$(curl -fsS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/ping")
  printf '%-34s threads %6s   RSS %11s   descriptors %6s   fresh /ping %s s\n' \
    "$1" "$threads" "$rss" "$fds" "$ping"
}

# Opens $1 connections, sends $2 bytes of an unterminated request on each,
# says "ready" and holds them until killed.
hold() {
  python3 -u - "$port" "$1" "$2" <<'PY' &
import socket, sys, time
port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
head = b"GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: "
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if size:
        s.sendall(head + b"a" * (size - len(head)))
    held.append(s)
print("ready", flush=True)
time.sleep(3600)
PY
  clients=$!
}

wait_ready() {
  # The holder prints "ready" on its stdout, which is ours; wait for its
  # connections to show up as the session's descriptors instead.
  local want=$1 tries=0
  while [ "$(ls "/proc/$pid/fd" | wc -l)" -lt "$want" ]; do
    tries=$((tries + 1))
    [ $tries -lt 1200 ] || { echo "clients did not connect" >&2; exit 1; }
    sleep 0.1
  done
  sleep 1
}

base=$(ls "/proc/$pid/fd" | wc -l)
report "at rest"

hold "$idle" 0 >/dev/null
wait_ready $((base + idle))
report "$idle idle clients"
kill "$clients"; wait "$clients" 2>/dev/null || true
sleep 1
report "after they left"

hold "$halfSent" $((1024 * 1024 - 1024)) >/dev/null
wait_ready $((base + halfSent))
sleep 2  # let the last bytes arrive
report "$halfSent clients holding ~1 MiB headers"
kill "$clients"; wait "$clients" 2>/dev/null || true
sleep 1
report "after they left"

kill -0 $pid 2>/dev/null || { echo "the session died" >&2; cat "$log" >&2; exit 1; }
