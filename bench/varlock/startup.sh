#!/usr/bin/env bash
# The launcher's own start-up and end: varlock running /bin/true with the
# record {} against `env /bin/true`, side by side in one hyperfine run
# without a shell (-N). stdin-from feeds the record to both and is timed in
# front of /bin/true alone, as the floor they share; /bin/true runs alone
# too, so that the floor less /bin/true is what stdin-from itself costs, to
# take from both. BASELINE, another build of varlock (the parent commit's,
# say), joins the same run.
#
# Usage: bench/varlock/startup.sh BUILD_DIR [RUNS] [BASELINE_VARLOCK]
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [RUNS] [BASELINE_VARLOCK]" >&2; exit 2; }
build=$(realpath "$1")
runs=${2:-1000}
baseline=${3:-}

cmake --build "$build" --target varlock stdin-from >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(umask 077; head -c 32 /dev/urandom | base64 >"$work/key")
echo '{}' >"$work/record.json"
stdin_from=$build/bench/varlock/stdin-from

# Each launcher must really launch before it is timed.
for launcher in "$build/varlock/cmd/varlock/varlock" ${baseline:+"$baseline"}; do
  VARLOCK_KEY_FILE=$work/key "$stdin_from" "$work/record.json" "$launcher" /bin/true ||
    { echo "startup.sh: $launcher did not launch /bin/true" >&2; exit 1; }
done

set -- --command-name "/bin/true" /bin/true \
  --command-name "floor: stdin-from /bin/true" "$stdin_from $work/record.json /bin/true" \
  --command-name "env /bin/true" "$stdin_from $work/record.json /usr/bin/env /bin/true" \
  --command-name "varlock /bin/true" "$stdin_from $work/record.json $build/varlock/cmd/varlock/varlock /bin/true"
if [[ -n $baseline ]]; then
  set -- "$@" --command-name "baseline varlock /bin/true" "$stdin_from $work/record.json $baseline /bin/true"
fi
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
VARLOCK_KEY_FILE=$work/key hyperfine -N --warmup 100 --runs "$runs" --style basic \
  --export-markdown "$work/table.md" "$@"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$work/table.md"
