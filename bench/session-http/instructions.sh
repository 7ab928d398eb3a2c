#!/usr/bin/env bash
# Instructions the session executes per /ping and per gzip'd /metrics
# scrape, counted by valgrind's callgrind, for this tree's session and the
# session built from another commit (default: main), both Release builds.
# The count depends far less than the requests per second of compare.sh on
# what else runs on the machine, so two builds compare on a loaded host; how
# often the threads wake still moves it by a few per cent from run to run.
#
# Each session runs under callgrind three times: with no request (the cost
# of starting and ending), with PINGS sequential /ping requests and with
# SCRAPES sequential /metrics scrapes on one keep-alive connection; the
# figure is the difference to the first run, divided by the requests. The
# session's usage sampling runs meanwhile, so a figure carries a little of
# it (about a sample a second of the run).
#
# Usage: bench/session-http/instructions.sh [BASE_COMMIT] [pings] [scrapes]
# BASE_COMMIT may also be the path of a built tavo-session; with
# BENCH_NEW_SESSION set to another, nothing is built.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
base=${1:-main}
pings=${2:-3000}
scrapes=${3:-500}
port=${BENCH_PORT:-19989}

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
command -v callgrind_annotate >/dev/null || { echo "callgrind_annotate is not installed" >&2; exit 1; }

scratch=$(mktemp -d /tmp/tavo-bench-instructions.XXXXXX)
cleanup() {
  git -C "$source_dir" worktree remove --force "$scratch/tree" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

build_release() {  # source, build directory
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$2" --target tavo-session >/dev/null
}

if [ -x "$base" ] && [ -f "$base" ]; then
  old=$base
else
  git -C "$source_dir" worktree add --detach "$scratch/tree" "$base" >/dev/null 2>&1
  echo "Building $base ($(git -C "$scratch/tree" rev-parse --short HEAD)), Release ..."
  build_release "$scratch/tree" "$scratch/build"
  old=$scratch/build/tavo-session/tavo-session
fi
if [ -n "${BENCH_NEW_SESSION:-}" ]; then
  new=$BENCH_NEW_SESSION
else
  echo "Building this tree, Release ..."
  build_release "$source_dir" "$source_dir/build-release"
  new=$source_dir/build-release/tavo-session/tavo-session
fi

# Runs the session under callgrind, sends `count` requests for `path` (with
# `header`) one after another on one connection, ends it with SIGTERM and
# prints the instructions it executed.
instructions() {  # binary, path, header, count
  local out=$scratch/callgrind.out session
  rm -f "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$1" -a "127.0.0.1:$port" sleep 600 \
    2>/dev/null &
  session=$!
  for _ in $(seq 300); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/ping" && break
    sleep 0.1
  done
  python3 - "$port" "$2" "$3" "$4" <<'PY'
import socket, sys
port, path, header, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
fields = "Host: 127.0.0.1\r\n" + (header + "\r\n" if header else "")
request = ("GET %s HTTP/1.1\r\n%s\r\n" % (path, fields)).encode()
client = socket.create_connection(("127.0.0.1", port))
for _ in range(count):
    client.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        data += client.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += client.recv(65536)
PY
  kill -TERM "$session"
  wait "$session" 2>/dev/null || true
  callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}

for which in old new; do
  binary=$old
  [ "$which" = new ] && binary=$new
  idle=$(instructions "$binary" /ping "" 0)
  ping=$(instructions "$binary" /ping "" "$pings")
  scrape=$(instructions "$binary" /metrics "Accept-Encoding: gzip" "$scrapes")
  awk -v who="$which" -v idle="$idle" -v ping="$ping" -v pings="$pings" -v scrape="$scrape" \
    -v scrapes="$scrapes" 'BEGIN {
      printf "%-4s /ping %8.0f instructions per request   /metrics gzip %9.0f per scrape\n",
             who, (ping - idle) / pings, (scrape - idle) / scrapes }'
done
