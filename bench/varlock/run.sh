#!/bin/sh
# Launch overhead of varlock: 20 sealed variables and /bin/true as the child,
# against `env` running /bin/true with the same record on standard input,
# side by side in one hyperfine run.
#   run.sh VARLOCK VARLOCK_SEAL [runs]
set -eu
varlock=$1
seal=$2
runs=${3:-300}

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
VARLOCK_KEY_FILE="$work/key" "$varlock" /bin/sh -c '[ -n "$VAR_20" ]' < "$work/record.json"

# hyperfine runs each command through a shell (for the redirection) and
# subtracts the shell's own start-up time.
VARLOCK_KEY_FILE="$work/key" hyperfine --warmup 20 --runs "$runs" \
  --export-markdown "${BENCH_MARKDOWN:-/dev/null}" \
  -n "env /bin/true" "env /bin/true < $work/record.json" \
  -n "varlock (20 variables) /bin/true" "$varlock /bin/true < $work/record.json"
