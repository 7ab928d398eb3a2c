#!/usr/bin/env bash
# A whole session's start-up and end, as the server pays it: `tavo-session`
# on a free port running `/bin/true`, side by side with `tini -- /bin/true`
# and `/bin/true` alone (hyperfine, no shell in between). Installs tini with
# apt-get when it is missing.
#
# Usage: bench/startup/session.sh [path/to/tavo-session] [HYPERFINE_OPTION...]
set -euo pipefail

session=${1:-build/tavo-session/tavo-session}
shift || true
[ -x "$session" ] || { echo "no tavo-session binary at $session" >&2; exit 1; }
if ! command -v tini >/dev/null; then
  sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -qq tini >/dev/null
fi

echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N --warmup 50 --min-runs 300 --style basic "$@" \
  --command-name '/bin/true' '/bin/true' \
  --command-name 'tini -- /bin/true' 'tini -- /bin/true' \
  --command-name 'tavo-session /bin/true' "$session -a 127.0.0.1:0 /bin/true"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
