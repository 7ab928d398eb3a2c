#!/usr/bin/env python3
"""Start-up times of several commands, interleaved run by run.

compare.sh times each command in a block of runs, so a load that comes and
goes on a shared machine can fall on one command's block and not on the
other's. Here every round runs each command once, in a fresh random order,
and the medians of all rounds are compared: whatever load there is falls
on every command alike.

Usage: interleaved.py [--runs N] [--stdin FILE] [--env NAME=VALUE]... -- COMMAND... 
Each COMMAND is one string, split on blanks, run without a shell with FILE
(default /dev/null) as its standard input. The first COMMAND is the
reference. Prints each command's median and 10th/90th percentiles in
milliseconds, and its median's ratio to the reference's.
"""
import argparse
import os
import random
import statistics
import time


def run_once(argv, stdin, env):
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    begin = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - begin
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed: {os.waitstatus_to_exitcode(status)}")
    return elapsed / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--stdin", default="/dev/null")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("commands", nargs="+")
    options = parser.parse_args()
    env = dict(os.environ)
    env.update(entry.split("=", 1) for entry in options.env)
    commands = [command.split() for command in options.commands]
    times = [[] for _ in commands]
    for _ in range(20):  # warm-up
        for argv in commands:
            run_once(argv, options.stdin, env)
    for _ in range(options.runs):
        order = list(range(len(commands)))
        random.shuffle(order)
        for i in order:
            times[i].append(run_once(commands[i], options.stdin, env))
    reference = statistics.median(times[0])
    for argv, measured in zip(commands, times):
        deciles = statistics.quantiles(measured, n=10)
        median = statistics.median(measured)
        print(f"  {' '.join(argv)[:60]:60} {median:7.3f} ms (p10 {deciles[0]:.3f}, "
              f"p90 {deciles[-1]:.3f})  {median / reference:.2f}x")


if __name__ == "__main__":
    main()
