#!/usr/bin/env bash
# Start-up cost as the server pays it, as ratios to the smallest tools that
# do the same job, each pair side by side in hyperfine runs (rounds below):
#   - a whole session, `tavo-session -a 127.0.0.1:0 /bin/true`, start to
#     exit, against `tini -s -- /bin/true` (hyperfine -N: no shell between);
#   - `varlock /bin/true` with the record `{}` on its standard input and a
#     key in VARLOCK_KEY_FILE, against `env /bin/true` with the same input.
#     hyperfine 1.15 gives every command /dev/null as input, so both run
#     under stdin_shell (beside this script), which opens the record as
#     descriptor 0 and executes the command in its own process; its cost,
#     timed as `stdin_shell -c ""` in the same run, is taken off both.
# With BASELINE_BUILD_DIR (another build: the parent commit's, say), its
# tavo-session and varlock join the same runs.
#
# Usage: bench/startup/compare.sh BUILD_DIR [BASELINE_BUILD_DIR] [-- HYPERFINE_OPTION...]
# BENCH_ROUNDS (default 4) rounds of BENCH_RUNS (default 100) runs of each
# command, after BENCH_WARMUP (default 20) warm-up runs. BENCH_STATISTIC=median
# takes each round's median instead of its mean: on a machine shared with
# other work, the runs that wait for a CPU weigh on the mean, hardly on the
# median.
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

# Rounds alternate the order of the commands, so a load that rises or falls
# during the run weighs on every command alike; the ratios are those of the
# means over all rounds, and each round's own ratio is shown for the spread.
# hyperfine's warnings (outliers, a shell cost close to the command's) are
# left out: the rounds show the spread.
session_runs=("$tini -s -- /bin/true" "$new_session -a 127.0.0.1:0 /bin/true")
[ -z "$baseline_dir" ] || session_runs+=("$old_session -a 127.0.0.1:0 /bin/true")
shell=$work/stdin_shell
launcher_runs=("$shell -c ''" "$shell -c '$env /bin/true'" "$shell -c '$new_varlock /bin/true'")
[ -z "$baseline_dir" ] || launcher_runs+=("$shell -c '$old_varlock /bin/true'")

reversed() {
  local i
  for ((i = $# ; i > 0 ; i--)); do printf '%s\0' "${!i}"; done
}
rounds=${BENCH_ROUNDS:-4}
for ((round = 1 ; round <= rounds ; round++)); do
  if ((round % 2 == 0)); then
    mapfile -d '' session_order < <(reversed "${session_runs[@]}")
    mapfile -d '' launcher_order < <(reversed "${launcher_runs[@]}")
  else
    session_order=("${session_runs[@]}")
    launcher_order=("${launcher_runs[@]}")
  fi
  echo "Round $round of $rounds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  hyperfine -N --warmup "${BENCH_WARMUP:-20}" --runs "${BENCH_RUNS:-100}" --style none \
    --export-json "$work/session-$round.json" "$@" "${session_order[@]}" \
    >/dev/null 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  hyperfine -N --warmup "${BENCH_WARMUP:-20}" --runs "${BENCH_RUNS:-100}" \
    --style none --export-json "$work/launcher-$round.json" "$@" "${launcher_order[@]}" \
    >/dev/null 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
done
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work" "$rounds" "$tini" "$env" "$new_session" "$new_varlock" \
  "${old_session:-}" "${old_varlock:-}" "${BENCH_STATISTIC:-mean}" <<'PYTHON'
import json, statistics, sys

work, rounds, tini, env, session, varlock, old_session, old_varlock, statistic = sys.argv[1:]
rounds = int(rounds)

def load(kind):
    """Per round: the mean (or median) time of each program, keyed by its
    path, less stdin_shell's own time for the commands that ran under it."""
    per_round = []
    for r in range(1, rounds + 1):
        means = {}
        for x in json.load(open(f"{work}/{kind}-{r}.json"))["results"]:
            words = x["command"].split(" ")
            if words[1:2] == ["-c"]:
                means[words[2].strip("'") or "shell"] = x[statistic]
            else:
                means[words[0]] = x[statistic]
        if "shell" in means:
            shell = means.pop("shell")
            means = {name: mean - shell for name, mean in means.items()}
            means["shell"] = shell
        per_round.append(means)
    return per_round

def show(per_round, reference, reference_name, rows, goal):
    base = statistics.mean(p[reference] for p in per_round)
    print(f"  {reference_name:32} {base * 1e3:6.2f} ms  1")
    for name, binary, row_goal in rows:
        if not binary:
            continue
        mean = statistics.mean(p[binary] for p in per_round)
        spread = " ".join(f"{p[binary] / p[reference]:.2f}" for p in per_round)
        note = f" (goal <= {goal}x)" if row_goal else ""
        print(f"  {name:32} {mean * 1e3:6.2f} ms  {mean / base:.2f}x{note}; by round {spread}")

print(f"\nMeans of each round's {statistic} over {rounds} rounds, ratios to the reference, "
      "and each round's ratio:")
show(load("session"), tini, "tini -s -- /bin/true",
     [("tavo-session /bin/true", session, True),
      ("baseline tavo-session /bin/true", old_session, False)], 2)
launcher = load("launcher")
print(f"  (stdin_shell's own {statistics.mean(p['shell'] for p in launcher) * 1e3:.2f} ms "
      "taken off the launcher pair)")
show(launcher, env, "env /bin/true",
     [("varlock /bin/true", varlock, True),
      ("baseline varlock /bin/true", old_varlock, False)], 1.5)
PYTHON
