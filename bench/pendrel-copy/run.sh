#!/usr/bin/env bash
# The render driver's copy (pendrel-copy, which calls copyOutput) of a render
# output of small files on tmpfs, against `cp -a` copying the same tree,
# side by side in one hyperfine run. BASELINE, another build of pendrel-copy
# (the parent commit's, say), joins the same run, so a change's cost shows
# as the ratio between the two.
#   run.sh PENDREL_COPY [FILES] [RUNS] [BASELINE]
# FILES (default 20000) small files of 200 to 2,200 bytes, 100 to a
# directory, ten directories to a section; every tenth file executable.
set -euo pipefail
copy=$1
files=${2:-20000}
runs=${3:-20}
baseline=${4:-}

# tmpfs, so that the figures are the copy's own work rather than a disk's.
work=$(mktemp -d -p /dev/shm pendrel-copy-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work/source" "$files" <<'PYTHON'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
random.seed(20261217)
os.mkdir(root)
for i in range(files):
    directory = os.path.join(root, f"section-{i // 1000:03d}", f"page-{i // 100:04d}")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"file-{i:05d}.html")
    with open(path, "wb") as f:
        f.write(random.randbytes(random.randint(200, 2200)))
    os.chmod(path, 0o755 if i % 10 == 0 else 0o644)
PYTHON

# Check once that each copy is complete before timing it.
for program in "$copy" ${baseline:+"$baseline"}; do
  rm -rf "$work/target" && mkdir "$work/target"
  "$program" "$work/source" "$work/target"
  diff -r "$work/source" "$work/target" >/dev/null
done
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

prepare="rm -rf $work/target && mkdir $work/target"
set -- -n "cp -a ($files files)" "cp -a $work/source/. $work/target" \
  -n "pendrel-copy ($files files)" "$copy $work/source $work/target"
if [[ -n $baseline ]]; then
  set -- "$@" -n "baseline pendrel-copy ($files files)" "$baseline $work/source $work/target"
fi
hyperfine --warmup 3 --runs "$runs" --prepare "$prepare" \
  --export-markdown "${BENCH_MARKDOWN:-/dev/null}" "$@"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
