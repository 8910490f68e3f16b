#!/usr/bin/env bash
# Arguments: scripts/demo (whose `--target` list is what gets built), then
# every script that runs programs of that build as "$build/DIR/.../NAME".
# Each such NAME must be a target of the list.
set -uo pipefail
demo=$1
targets=$(sed -n '/cmake --build/,/;/p' "$demo" | grep -oE -- '--target( [A-Za-z0-9_.-]+)+' |
  sed 's/^--target //' | tr ' ' '\n')
[ -n "$targets" ] || { echo "FAULT: no --target list in $demo"; exit 1; }
programs=$(for script in "$@"; do
  grep -oE '\$build/[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+' "$script" | sed 's|.*/||'
done | sort -u)
[ -n "$programs" ] || { echo "FAULT: no program of the build is run by $*"; exit 1; }
status=0
for program in $programs; do
  grep -qxF "$program" <<<"$targets" ||
    { echo "FAIL: the demo runs $program, which it does not build (targets: $(echo $targets))"; status=1; }
done
[ $status -ne 0 ] || echo "the demo builds every program it runs: $(echo $programs)"
exit $status
