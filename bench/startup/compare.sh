#!/usr/bin/env bash
# Start-up cost as the server pays it, as ratios to the smallest tools that
# do the same job, each pair side by side in one hyperfine run:
#   - a whole session, `tavo-session -a 127.0.0.1:0 /bin/true`, start to
#     exit, against `tini -s -- /bin/true` (hyperfine -N: no shell between);
#   - `varlock /bin/true` with the record `{}` on its standard input and a
#     key in VARLOCK_KEY_FILE, against `env /bin/true` with the same input.
#     hyperfine 1.15 gives every command /dev/null as input, so this pair runs
#     through stdin_shell (beside this script), which opens the record as
#     descriptor 0 and executes the command itself; hyperfine subtracts the
#     mean cost of running stdin_shell with an empty command.
# With BASELINE_BUILD_DIR (another build: the parent commit's, say), its
# tavo-session and varlock join the same runs.
#
# Usage: bench/startup/compare.sh BUILD_DIR [BASELINE_BUILD_DIR] [-- HYPERFINE_OPTION...]
# BENCH_RUNS (default 300) and BENCH_WARMUP (default 50) set the runs of each
# command.
# Use Release builds (-DCMAKE_BUILD_TYPE=Release). Needs hyperfine, tini, cc
# and python3 (scripts/bootstrap installs them).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=${1:?usage: compare.sh BUILD_DIR [BASELINE_BUILD_DIR] [-- HYPERFINE_OPTION...]}
shift
baseline_dir=
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  baseline_dir=$1
  shift
fi
[ "${1:-}" != -- ] || shift

binaries() {
  session=$1/tavo-session/tavo-session
  varlock=$1/varlock/cmd/varlock/varlock
  for binary in "$session" "$varlock"; do
    [ -x "$binary" ] || { echo "no $binary: build the tavo-session and varlock targets" >&2; exit 1; }
  done
}
binaries "$build_dir"
new_session=$session new_varlock=$varlock
if [ -n "$baseline_dir" ]; then
  binaries "$baseline_dir"
  old_session=$session old_varlock=$varlock
fi
for tool in hyperfine tini cc python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/stdin_shell" "$here/stdin_shell.c"
(umask 077 && head -c 32 /dev/urandom | base64 > "$work/key")
printf '{}' > "$work/record.json"
export VARLOCK_KEY_FILE=$work/key STDIN_FILE=$work/record.json
tini=$(command -v tini)
env=$(command -v env)

# Each command must succeed once before it is timed.
"$new_session" -a 127.0.0.1:0 /bin/true 2>/dev/null
"$new_varlock" /bin/true < "$work/record.json"
if [ -n "$baseline_dir" ]; then
  "$old_session" -a 127.0.0.1:0 /bin/true 2>/dev/null
  "$old_varlock" /bin/true < "$work/record.json"
fi

echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
session_runs=(--command-name 'tini -s -- /bin/true' "$tini -s -- /bin/true"
              --command-name 'tavo-session /bin/true' "$new_session -a 127.0.0.1:0 /bin/true")
[ -z "$baseline_dir" ] || session_runs+=(
  --command-name 'baseline tavo-session /bin/true' "$old_session -a 127.0.0.1:0 /bin/true")
hyperfine -N --warmup "${BENCH_WARMUP:-50}" --min-runs "${BENCH_RUNS:-300}" --style basic --export-json "$work/session.json" "$@" \
  "${session_runs[@]}"

launcher_runs=(--command-name 'env /bin/true' "$env /bin/true"
               --command-name 'varlock /bin/true' "$new_varlock /bin/true")
[ -z "$baseline_dir" ] || launcher_runs+=(
  --command-name 'baseline varlock /bin/true' "$old_varlock /bin/true")
hyperfine --shell "$work/stdin_shell" --warmup "${BENCH_WARMUP:-50}" --min-runs "${BENCH_RUNS:-300}" --style basic \
  --export-json "$work/launcher.json" "$@" "${launcher_runs[@]}"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/session.json" "$work/launcher.json" <<'PYTHON'
import json, sys

def means(path):
    return {r["command"]: (r["mean"], r["stddev"]) for r in json.load(open(path))["results"]}

def show(results, reference, goal):
    base = results[reference][0]
    for name, (mean, stddev) in results.items():
        ratio = f"{mean / base:.2f}x" if name != reference else "1"
        note = f"  (goal <= {goal}x)" if name != reference and not name.startswith("baseline") else ""
        print(f"  {name:34} {mean * 1e3:7.2f} ms +- {stddev * 1e3:5.2f}   {ratio}{note}")

print("\nRatios (means):")
show(means(sys.argv[1]), "tini -s -- /bin/true", 2)
show(means(sys.argv[2]), "env /bin/true", 1.5)
PYTHON
