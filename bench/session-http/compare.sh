#!/usr/bin/env bash
# The HTTP load of run.sh (wrk, /ping and gzip'd /metrics, 64 keep-alive
# connections) against this tree's session and, in the same run, against the
# session built from another commit (default: main), both Release builds.
# The other commit is checked out and built in a scratch worktree under /tmp,
# removed afterwards. Each endpoint is loaded on the old server, then on the
# new one, twice over, so that a change of load on the machine hits both.
# Requests per CPU second of the session are printed too: on a machine that
# others load, a server with more threads wins a larger share of the CPU,
# and that figure does not depend on the share.
#
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS pin the sessions and wrk to CPUs
# of their own (see run.sh).
#
# Usage: bench/session-http/compare.sh [BASE_COMMIT] [seconds] [connections]
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
base=${1:-main}
seconds=${2:-10}
connections=${3:-64}

scratch=$(mktemp -d /tmp/tavo-bench-base.XXXXXX)
cleanup() {
  git -C "$source_dir" worktree remove --force "$scratch/tree" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

build_release() {  # source, build directory
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$2" --target tavo-session >/dev/null
}

git -C "$source_dir" worktree add --detach "$scratch/tree" "$base" >/dev/null 2>&1
echo "Building $base ($(git -C "$scratch/tree" rev-parse --short HEAD)) and this tree, Release ..."
build_release "$scratch/tree" "$scratch/build"
build_release "$source_dir" "$source_dir/build-release"
old=$scratch/build/tavo-session/tavo-session
new=$source_dir/build-release/tavo-session/tavo-session

summary=$scratch/summary
for round in 1 2; do
  for which in old new; do
    binary=$old port=$((19990 + round * 2))
    if [ "$which" = new ]; then binary=$new port=$((port + 1)); fi
    echo "== round $round, $which server"
    BENCH_PORT=$port \
      "$source_dir/bench/session-http/run.sh" "$binary" "$seconds" "$connections" | tee "$scratch/out"
    awk -v who="$which" -v round="$round" '
      /^== \/ping/ {endpoint = "/ping"} /^== \/metrics/ {endpoint = "/metrics gzip"}
      /Requests\/sec/ {rps[endpoint] = $2}
      /requests in/ {requests[endpoint] = $1}
      /CPU seconds:/ {cpu[endpoint] = $NF}
      /^ +50%/ {p50[endpoint] = $2} /^ +99%/ {p99[endpoint] = $2}
      /Non-2xx|Socket errors/ {errors[endpoint] = errors[endpoint] " " $0}
      /^== session after/ {rss[endpoint] = $0}
      END {for (e in rps) printf "%-4s round %d %-13s %10s req/s  p50 %8s  p99 %8s  %8.0f req per CPU s%s\n",
                                 who, round, e, rps[e], p50[e], p99[e],
                                 (cpu[e] > 0 ? requests[e] / cpu[e] : 0), errors[e]}
    ' "$scratch/out" >> "$summary"
  done
done
echo
echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg)"
sort -k4,4 -k3,3n -k1,1r "$summary"
