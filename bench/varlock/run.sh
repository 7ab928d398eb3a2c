#!/bin/sh
# Launch overhead of varlock: 20 sealed variables and /bin/true as the child,
# against `env` running /bin/true with the same record on standard input,
# side by side in one hyperfine run. BASELINE, another build of varlock (the
# parent commit's, say), joins the same run, so a change's cost shows as the
# difference between the two launchers.
#   run.sh VARLOCK VARLOCK_SEAL [runs] [BASELINE]
set -eu
varlock=$1
seal=$2
runs=${3:-300}
baseline=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077
head -c 32 /dev/urandom | base64 > "$work/key"

{
  printf '{"Environment":['
  i=1
  while [ "$i" -le 20 ]; do
    value=$(printf 'secret-value-%02d-%s' "$i" "$(head -c 24 /dev/urandom | base64)" |
            "$seal" "$work/key")
    [ "$i" -gt 1 ] && printf ','
    printf '{"Name":"VAR_%02d","Value":"%s"}' "$i" "$value"
    i=$((i + 1))
  done
  printf '],"Stdin":"hello\\n"}'
} > "$work/record.json"

# Check once that the record really launches before timing it.
for launcher in "$varlock" ${baseline:+"$baseline"}; do
  VARLOCK_KEY_FILE="$work/key" "$launcher" /bin/sh -c '[ -n "$VAR_20" ]' < "$work/record.json"
done

# hyperfine runs each command through a shell (for the redirection) and
# subtracts the shell's own start-up time.
set -- -n "env /bin/true" "env /bin/true < $work/record.json" \
  -n "varlock (20 variables) /bin/true" "$varlock /bin/true < $work/record.json"
if [ -n "$baseline" ]; then
  set -- "$@" -n "baseline varlock (20 variables) /bin/true" "$baseline /bin/true < $work/record.json"
fi
VARLOCK_KEY_FILE="$work/key" hyperfine --warmup 20 --runs "$runs" \
  --export-markdown "${BENCH_MARKDOWN:-/dev/null}" "$@"
