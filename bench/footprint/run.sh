#!/usr/bin/env bash
# The footprint of an idle session, as a host running hundreds of them pays
# it: N sessions side by side, each `tavo-session -a 127.0.0.1:0 sleep 3600`,
# and N `tini -s -- sleep 3600` beside them. Once all have settled, it reads
# each supervisor's (not its child's) /proc/PID/smaps_rollup, status and fd
# directory and prints the means: USS (private clean + private dirty), PSS,
# RSS, threads and descriptors, with the ratio of USS to tini's. Running N of
# each side by side is what makes USS and PSS meaningful: the pages the
# sessions share with one another count as shared, not as any one's own.
# With BASELINE_SESSION (another build's tavo-session), N of those join.
#
# Usage: bench/footprint/run.sh [TAVO_SESSION] [N] [BASELINE_SESSION]
# TAVO_SESSION defaults to build-release/tavo-session/tavo-session, N to 100.
# Needs tini and python3 (scripts/bootstrap installs them).
set -euo pipefail

session=${1:-build-release/tavo-session/tavo-session}
count=${2:-100}
baseline=${3:-}
settle=${BENCH_SETTLE_SECONDS:-3}
for binary in "$session" ${baseline:+"$baseline"}; do
  [ -x "$binary" ] || { echo "no tavo-session binary at $binary" >&2; exit 1; }
done
for tool in tini python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap" >&2; exit 1; }
done

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# start KIND COMMAND...: N processes of one kind; their PIDs go to $work/KIND.
work=$(mktemp -d)
trap 'cleanup; rm -rf "$work"' EXIT
start() {
  local kind=$1
  shift
  for _ in $(seq "$count"); do
    "$@" >/dev/null 2>&1 &
    pids+=($!)
    echo $! >> "$work/$kind"
  done
}
start tini tini -s -- sleep 3600
start tavo-session "$session" -a 127.0.0.1:0 sleep 3600
[ -z "$baseline" ] || start "baseline tavo-session" "$baseline" -a 127.0.0.1:0 sleep 3600

# At rest means: every supervisor has started its child and its threads
# have stopped changing; a few seconds cover that and the first samples.
sleep "$settle"
echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg); $count of each, settled for ${settle}s"

python3 - "$work" "tini" "tavo-session" ${baseline:+"baseline tavo-session"} <<'PYTHON'
import os, sys

work, kinds = sys.argv[1], sys.argv[2:]

def measure(pid):
    rollup = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "kB":
                rollup[parts[0].rstrip(":")] = int(parts[1])
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
    return {
        "uss": rollup["Private_Clean"] + rollup["Private_Dirty"],
        "pss": rollup["Pss"],
        "rss": rollup["Rss"],
        "threads": threads,
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }

results = {}
for kind in kinds:
    pids = [int(p) for p in open(os.path.join(work, kind)).read().split()]
    samples = []
    for pid in pids:
        try:
            samples.append(measure(pid))
        except (OSError, StopIteration, KeyError):
            pass  # ended already: counted below
    if len(samples) != len(pids):
        print(f"{kind}: {len(pids) - len(samples)} of {len(pids)} had ended", file=sys.stderr)
        sys.exit(1)
    results[kind] = {key: sum(s[key] for s in samples) / len(samples) for key in samples[0]}

reference = results["tini"]["uss"]
print(f"{'supervisor (mean of each)':26} {'USS kB':>8} {'PSS kB':>8} {'RSS kB':>8} "
      f"{'threads':>8} {'fds':>6}  USS ratio")
for kind, r in results.items():
    note = "" if kind == "tini" else ("  (goal <= 2.5x)" if kind == "tavo-session" else "")
    print(f"{kind:26} {r['uss']:8.0f} {r['pss']:8.0f} {r['rss']:8.0f} "
          f"{r['threads']:8.1f} {r['fds']:6.1f}  {r['uss'] / reference:.2f}x{note}")
PYTHON
