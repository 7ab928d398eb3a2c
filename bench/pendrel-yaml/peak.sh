#!/usr/bin/env bash
# The render driver's peak RSS for hostile project files: anchors nested in
# anchors around a large value, a value written out through its aliases, the
# alias bomb and a file of many plain nodes. Each file is the driver's
# _pendrel.yml in a fresh directory; a shell stand-in for the render tool
# reports no output directory, so the driver rewrites the file and then
# stops ("Project does not have ..."). BASELINE, another build of
# tavo-pendrel (the parent commit's, say), runs beside it on each file.
#   peak.sh TAVO_PENDREL [BASELINE]
# As root the driver runs as user nobody, as it refuses to run as root.
set -euo pipefail
driver=$(realpath "$1")
baseline=${2:+$(realpath "$2")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/bin" "$work/shapes"
printf '#!/bin/sh\necho "{}"\n' >"$work/bin/pendrel"
chmod 755 "$work/bin/pendrel"

python3 - "$work/shapes" <<'PYTHON'
import os, sys
out = sys.argv[1]
def write(name, text):
    with open(os.path.join(out, name), "w") as f:
        f.write(text)
def quoted(size):
    return '"' + "x" * size + '"'
write("small", "project:\n  title: small\n")
write("lists-600-around-2MiB", "deep: " + "".join(f"&a{i} [" for i in range(600)) + quoted(2 << 20) + "]" * 600 + "\n")
write("mappings-300-around-2MiB", "deep: " + "".join(f"&m{i} {{k: " for i in range(300)) + quoted(2 << 20) + "}" * 300 + "\n")
write("lists-600-around-15MiB", "deep: " + "".join(f"&a{i} [" for i in range(600)) + quoted(15 << 20) + "]" * 600 + "\n")
write("15MiB-and-3-aliases", "a: &s " + quoted(15 << 20) + "\nb: [*s, *s, *s]\n")
text, previous = "a: &a [x, x, x, x, x, x, x, x, x, x]\n", "a"
for name in "bcdefghijk":
    text += f"{name}: &{name} [" + ", ".join("*" + previous for _ in range(10)) + "]\n"
    previous = name
write("alias-bomb", text)
write("199000-plain-nodes", "k: [" + ",".join("a" for _ in range(199000)) + "]\n")
PYTHON

run_as=()
[[ $(id -u) -eq 0 ]] && run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
peak() {
  local program=$1 shape=$2
  rm -rf "$work/p" && mkdir "$work/p" && cp "$shape" "$work/p/_pendrel.yml"
  [[ $(id -u) -eq 0 ]] && chown -R 65534:65534 "$work/p"
  (cd "$work/p" && PATH="$work/bin:/usr/bin:/bin" "${run_as[@]}" /usr/bin/time -f '%M' "$program" 2>&1 >/dev/null | tail -n 1)
}

echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-26s %10s %12s %16s\n' file bytes 'peak KiB' "${baseline:+baseline KiB}"
for shape in "$work"/shapes/*; do
  printf '%-26s %10s %12s %16s\n' "$(basename "$shape")" "$(stat -c %s "$shape")" "$(peak "$driver" "$shape")" \
    "${baseline:+$(peak "$baseline" "$shape")}"
done
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
