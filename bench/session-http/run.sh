#!/bin/sh
# Load on the session's HTTP endpoints with wrk: /ping, then /metrics with
# gzip, each from 64 keep-alive connections for 10 seconds, against one
# session whose child is `sleep`. Prints wrk's figures and the session's
# resident memory after each run.
#
# Usage: [BENCH_SERVER_CPUS=0-5 BENCH_CLIENT_CPUS=6,7] run.sh [path/to/tavo-session] [seconds] [connections]
set -eu

session=${1:-build/tavo-session/tavo-session}
seconds=${2:-10}
connections=${3:-64}
port=${BENCH_PORT:-19999}
threads=4
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset CPU lists) give the
# session and wrk CPUs of their own, so that neither takes the other's: on
# shared CPUs a server with more threads wins a larger share of them.
pin=
if [ -n "${BENCH_CLIENT_CPUS:-}" ]; then
  pin="taskset -c $BENCH_CLIENT_CPUS"
  threads=2
fi

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$session" ] || { echo "no tavo-session binary at $session" >&2; exit 1; }

. "$(dirname "$0")/../session.sh"
start_session "$session" "$port"
trap stop_session EXIT

rss() {
  grep -E '^(VmRSS|VmHWM|Threads)' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd ' ' -
}

# CPU seconds the session has used so far (user + system).
cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$pid/stat"
}

echo "== session before load: $(rss)"
echo "== /ping: $connections connections, $threads threads, ${seconds}s"
before=$(cpu)
$pin wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port/ping"
echo "== session after /ping: $(rss) CPU seconds: $(awk -v now="$(cpu)" -v then="$before" 'BEGIN {printf "%.2f", now - then}')"

echo "== /metrics with Accept-Encoding: gzip: $connections connections, ${seconds}s"
before=$(cpu)
$pin wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
  -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/metrics"
echo "== session after /metrics: $(rss) CPU seconds: $(awk -v now="$(cpu)" -v then="$before" 'BEGIN {printf "%.2f", now - then}')"

kill -0 $pid 2>/dev/null || { echo "the session died under load" >&2; cat "$log" >&2; exit 1; }
