#!/usr/bin/env bash
# What the helper costs: varlock running /bin/true with 1 and with 20 sealed
# values through varlock-unseal, installed set-group-ID as the package
# installs it, side by side with `env /bin/true` and with the launcher of the
# previous layout, itself set-group-ID and reading the key (BASELINE). Every
# command runs as the user nobody, without a shell (hyperfine -N), with its
# record on standard input through stdin-from; `stdin-from RECORD /bin/true`,
# the floor that all of them share, runs beside them.
#
# Usage, as root: bench/varlock/helper.sh BUILD_DIR BASELINE_VARLOCK [RUNS]
#
# BUILD_DIR is this tree's build (its bench/varlock copies of varlock and the
# helper are used). BASELINE_VARLOCK is a varlock of the previous layout
# built with -DVARLOCK_DEFAULT_KEY_FILE=BUILD_DIR/bench/varlock/key/key, the
# key this script installs; for example, from a scratch copy of the commit
# before the helper:
#   git archive 080bf51 | tar -x -C /tmp/old
#   cmake -S /tmp/old -B /tmp/old/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DVARLOCK_DEFAULT_KEY_FILE=$PWD/build-release/bench/varlock/key/key
#   cmake --build /tmp/old/build --target varlock
set -euo pipefail

[[ $(id -u) -eq 0 ]] || { echo "helper.sh: run as root (it installs set-group-ID programs)" >&2; exit 1; }
[[ $# -ge 2 ]] || { echo "usage: $0 BUILD_DIR BASELINE_VARLOCK [RUNS]" >&2; exit 2; }
build=$(realpath "$1")
baseline=$(realpath "$2")
runs=${3:-300}

bench=$build/bench/varlock
cmake --build "$build" --target varlock-bench varlock-unseal-bench stdin-from varlock-seal >/dev/null
helper_dir=$bench/helper
key_dir=$bench/key
work=$(mktemp -d)
cleanup() { rm -rf "$work" "$helper_dir" "$key_dir"; }
trap cleanup EXIT
chmod 0755 "$work"

# The package's group when there is one, else a group that nobody holds.
if getent group varlock >/dev/null; then
  group=varlock
else
  group=64990
  while getent group "$group" >/dev/null; do group=$((group - 1)); done
fi

mkdir -p "$helper_dir" "$key_dir"
chmod 0755 "$helper_dir"
install -o root -g "$group" -m 2755 "$bench/varlock-unseal-bench" "$helper_dir/varlock-unseal"
chown "root:$group" "$key_dir"
chmod 0750 "$key_dir"
(umask 077; head -c 32 /dev/urandom | base64 >"$work/key")
install -o root -g "$group" -m 0640 "$work/key" "$key_dir/key"
install -o root -g "$group" -m 2755 "$baseline" "$work/baseline-varlock"

record() {
  local count=$1 i value
  printf '{"Environment":['
  for ((i = 1; i <= count; i++)); do
    value=$(printf 'secret-value-%02d-%s' "$i" "$(head -c 24 /dev/urandom | base64)" |
            "$build/varlock/tools/varlock-seal" "$work/key")
    ((i > 1)) && printf ','
    printf '{"Name":"VAR_%02d","Value":"%s"}' "$i" "$value"
  done
  printf '],"Stdin":"hello\\n"}'
}
record 1 >"$work/record-1.json"
record 20 >"$work/record-20.json"
chmod 0644 "$work"/record-*.json
mkdir "$work/out"
chown nobody "$work/out"

as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
stdin_from=$bench/stdin-from
launcher=$bench/varlock-bench

# Each launcher must really launch with every value before it is timed.
for variant in "$launcher" "$work/baseline-varlock"; do
  "${as_nobody[@]}" "$stdin_from" "$work/record-20.json" "$variant" /bin/sh -c '[ -n "$VAR_20" ]' ||
    { echo "helper.sh: $variant did not deliver the values" >&2; exit 1; }
done

echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for count in 1 20; do
  input=$work/record-$count.json
  echo
  echo "== $count sealed value(s)"
  "${as_nobody[@]}" hyperfine -N --warmup 30 --runs "$runs" --style basic \
    --export-markdown "$work/out/table-$count.md" \
    --command-name "floor: stdin-from /bin/true" "$stdin_from $input /bin/true" \
    --command-name "env /bin/true" "$stdin_from $input /usr/bin/env /bin/true" \
    --command-name "varlock through varlock-unseal" "$stdin_from $input $launcher /bin/true" \
    --command-name "set-group-ID varlock (baseline)" "$stdin_from $input $work/baseline-varlock /bin/true"
  cat "$work/out/table-$count.md"
done
echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
