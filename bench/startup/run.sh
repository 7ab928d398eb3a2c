#!/usr/bin/env bash
# Start-up cost of the three programs, side by side with /bin/true, as the
# server pays it on every start: each program printing its usage text
# (varlock: its missing-program error, before it reads any key).
#
# Usage: bench/startup/run.sh [BUILD_DIR] [HYPERFINE_OPTION...]
# BUILD_DIR (default build-package, as scripts/package-test leaves it) is
# installed stripped into a scratch prefix, so the binaries measured are the
# ones a package ships; their sizes are printed first.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${1:-$source_dir/build-package}
shift || true

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" --strip >/dev/null
bin=$prefix/bin

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
echo "Installed (stripped) sizes, $build_type build in $build_dir:"
for program in tavo-session tavo-pendrel varlock; do
  printf '  %-13s %9d bytes\n' "$program" "$(stat -c %s "$bin/$program")"
done
printf '  %-13s %9d bytes\n' /bin/true "$(stat -c %s /bin/true)"
echo
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# -N runs each command without a shell in between, so the figures are the
# programs' own; -i because varlock's usage error exits with status 1.
hyperfine -N -i --warmup 100 --min-runs 500 --style basic \
  --export-markdown "$prefix/table.md" "$@" \
  --command-name /bin/true /bin/true \
  --command-name 'tavo-session -h' "$bin/tavo-session -h" \
  --command-name 'tavo-pendrel -h' "$bin/tavo-pendrel -h" \
  --command-name 'varlock (usage error)' "$bin/varlock"

echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$prefix/table.md"
