#!/usr/bin/env bash
# Where a session's start-up and end go: runs `tavo-session -a 127.0.0.1:0
# /bin/true` RUNS times while perf records, system-wide (so that no event is
# copied into each new thread, which would slow the thread starts down), the
# exec, fork and exit scheduler tracepoints, execve and exit_group, and a
# uprobe on the session's `main`; phases.py then prints the median of each
# phase: exec to main (the dynamic loader and static set-up), main to the
# child's fork, the forked child until its exec, the child's exec and run,
# and the child's end to the session's exit.
#
# Usage: bench/startup/phases.sh [TAVO_SESSION] [RUNS]
# TAVO_SESSION defaults to build-release/tavo-session/tavo-session (use a
# Release build, not stripped: the uprobe needs the symbol `main`), RUNS to
# 100. Needs root and perf (Debian's linux-perf).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
session=$(realpath "${1:-build-release/tavo-session/tavo-session}")
runs=${2:-100}
command -v perf >/dev/null || { echo "perf is missing (Debian package linux-perf)" >&2; exit 1; }

work=$(mktemp -d)
# A private copy, so that the probe is on this file only and is removed with it.
cp "$session" "$work/tavo-session"
perf probe -q -x "$work/tavo-session" --add 'sessionmain=main'
probe=$(perf probe -l 2>/dev/null | awk -v f="$work/tavo-session" '$0 ~ f { print $1; exit }')
trap 'perf probe -q --del "$probe" || true; rm -rf "$work"' EXIT

echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
perf record -q -a -o "$work/perf.data" -e "$probe" \
  -e sched:sched_process_exec -e sched:sched_process_fork -e sched:sched_process_exit \
  -e syscalls:sys_enter_execve -e syscalls:sys_enter_exit_group -- \
  sh -c "for i in \$(seq $runs); do '$work/tavo-session' -a 127.0.0.1:0 /bin/true 2>/dev/null; done"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
perf script -i "$work/perf.data" -F comm,pid,tid,time,event,trace > "$work/events.txt" 2>/dev/null
python3 "$here/phases.py" "$work/events.txt" "$work/tavo-session"
