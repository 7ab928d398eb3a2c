#!/usr/bin/env bash
# What clients cost a session: threads, resident memory (now and at its
# peak) and descriptors of one session (child `sleep`) at rest, with idle
# keep-alive clients, with clients that each send a header of almost 1 MiB
# that never ends, after one request of 175,000 empty fields, and the CPU
# that a chunk line dribbled in behind an open quoted extension costs. A
# fresh /ping is timed with curl under each load.
#
# Usage: bench/session-clients/run.sh [path/to/tavo-session] [idle clients] [half-sent clients]
set -euo pipefail

session=${1:-build/tavo-session/tavo-session}
idle=${2:-10000}
halfSent=${3:-10000}
port=${BENCH_PORT:-19998}

[ -x "$session" ] || { echo "no tavo-session binary at $session" >&2; exit 1; }
# The clients need a descriptor each on this side too.
ulimit -Sn "$(ulimit -Hn)"

. "$(dirname "$0")/../session.sh"
start_session "$session" "$port"
clients=
trap 'kill $clients 2>/dev/null || true; stop_session' EXIT
sleep 0.5  # the last threads start just after the child

status() { awk -v f="$1:" '$1 == f {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }  # in clock ticks

report() {
  local threads fds ping
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  fds=$(ls "/proc/$pid/fd" | wc -l)
  ping=$(curl -fsS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/ping")
  printf '%-40s threads %3s  RSS %11s  peak %11s  descriptors %6s  fresh /ping %s s\n' \
    "$1" "$threads" "$(status VmRSS)" "$(status VmHWM)" "$fds" "$ping"
}

# Opens $1 connections, sends $2 bytes of an unterminated request on each
# (a connection the session cuts off meanwhile is left as it is) and holds
# them until killed.
hold() {
  python3 -u - "$port" "$1" "$2" <<'PY' &
import socket, sys, time
port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
head = b"GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: "
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if size:
        try:
            s.sendall(head + b"a" * (size - len(head)))
        except OSError:
            pass  # cut off by the session
    held.append(s)
print("ready", flush=True)
time.sleep(3600)
PY
  clients=$!
}

# Waits until the holder has said "ready" (its output goes to $1).
wait_ready() {
  local tries=0
  until grep -q ready "$1" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 6000 ] || { echo "clients did not connect" >&2; exit 1; }
    sleep 0.1
  done
  sleep 1
}

out=$(mktemp)
report "at rest"

# One request of 175,000 empty fields, its answer read.
python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n" + b"a:\r\n" * 175000 + b"\r\n")
while b"\r\n\r\n" not in s.recv(65536):
    pass
PY
report "after a request of 175,000 fields"

hold "$idle" 0 >"$out"
wait_ready "$out"
report "$idle idle clients"
kill "$clients"; wait "$clients" 2>/dev/null || true
sleep 1
report "after they left"

hold "$halfSent" $((1024 * 1024 - 1024)) >"$out"
wait_ready "$out"
sleep 2  # let the last bytes arrive
report "$halfSent clients sending ~1 MiB headers"
kill "$clients"; wait "$clients" 2>/dev/null || true
sleep 1
report "after they left"

# A chunk line left open in a quoted extension, 900 KB of it, then 32 bytes
# a millisecond for 3 s: the session's CPU meanwhile.
before=$(cpu)
python3 - "$port" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=\"")
try:
    s.sendall(b"q" * 900000)
    end = time.monotonic() + 3
    while time.monotonic() < end:
        s.sendall(b"q" * 32)
        time.sleep(0.001)
except OSError:
    pass  # cut off by the session
PY
printf '%-40s %s s of the session'"'"'s CPU\n' "dribbled chunk line, 3 s" \
  "$(awk -v t=$(( $(cpu) - before )) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}')"
rm -f "$out"

kill -0 $pid 2>/dev/null || { echo "the session died" >&2; cat "$log" >&2; exit 1; }
