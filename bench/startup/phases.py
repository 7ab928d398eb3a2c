"""Reads `perf script -F comm,pid,tid,time,event,trace` output of
bench/startup/phases.sh and prints the median of each phase of a session's
runs. Usage: phases.py EVENTS SESSION_BINARY"""
import re
import statistics
import sys

events_path, binary = sys.argv[1], sys.argv[2]
line_pattern = re.compile(r"^\s*(.+?)\s+(\d+)/(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")

runs = []
run = None
for line in open(events_path):
    match = line_pattern.match(line)
    if not match:
        continue
    _, pid, tid, time, event, rest = match.groups()
    pid, tid, time = int(pid), int(tid), float(time) * 1e3  # milliseconds
    if event == "sched:sched_process_exec" and f"filename={binary} " in rest:
        run = {"exec": time, "pid": pid, "forks": []}
        runs.append(run)
        continue
    if run is None:
        continue
    if event.startswith("probe") and pid == run["pid"]:
        run["main"] = time
    elif event == "sched:sched_process_fork" and pid == run["pid"]:
        child = int(re.search(r"child_pid=(\d+)", rest).group(1))
        run["forks"].append((time, child))
        run.setdefault("first thread", time)
    elif event == "syscalls:sys_enter_execve" and any(c == pid for _, c in run["forks"]):
        # The one fork whose child calls execve is the child process; the
        # others are the session's threads.
        run["child"] = pid
        run["child fork"] = next(t for t, c in run["forks"] if c == pid)
        run["child execve"] = time
    elif event == "sched:sched_process_exec" and pid == run.get("child"):
        run["child exec"] = time
    elif event == "sched:sched_process_exit" and pid == run.get("child"):
        run["child exit"] = time
    elif event == "syscalls:sys_enter_exit_group" and pid == run["pid"] and tid == pid:
        run["exit_group"] = time
    elif event == "sched:sched_process_exit" and pid == run["pid"] and "group_dead=true" in rest:
        run["gone"] = time

phases = [
    ("exec -> main (loader, static set-up)", "exec", "main"),
    ("main -> first thread", "main", "first thread"),
    ("main -> fork of the child", "main", "child fork"),
    ("child: fork -> execve", "child fork", "child execve"),
    ("child: execve -> /bin/true running", "child execve", "child exec"),
    ("child: /bin/true runs", "child exec", "child exit"),
    ("child's exit -> session's exit_group", "child exit", "exit_group"),
    ("whole session, exec -> gone", "exec", "gone"),
]
complete = [r for r in runs if all(k in r for _, a, b in phases for k in (a, b))]
if len(complete) < 2:
    sys.exit(f"only {len(complete)} complete runs among {len(runs)}")
print(f"{len(complete)} of {len(runs)} runs complete; medians and quartiles in ms")
for name, start, end in phases:
    values = [r[end] - r[start] for r in complete]
    q1, _, q3 = statistics.quantiles(values, n=4)
    print(f"  {name:38} {statistics.median(values):6.2f}   ({q1:.2f} to {q3:.2f})")
threads = statistics.median(len(r["forks"]) - 1 for r in complete)
before = statistics.median(sum(1 for t, _ in r["forks"] if t < r["child fork"]) for r in complete)
print(f"  threads started: {threads:g}, of which {before:g} before the child's fork")
