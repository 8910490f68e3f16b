#!/usr/bin/env bash
# Runs a Windows program of the tree under Wine.
#   wineRun.sh --make-prefix        the run's prefix: a copy of the cached template
#   wineRun.sh --end-prefix         ends its wineserver and removes it
#   wineRun.sh [--own-prefix] PROGRAM [ARGS...]
# PROGRAM is a .exe (run with wine) or a script (run with WINEPREFIX set).
# --own-prefix gives the test a prefix of its own, for a test that ends its
# wineserver.  The run's prefixes live under PT_WINE_PREFIX_ROOT (the build
# folder's); each is a copy of the template winePrefix.sh keeps.  Exit 77
# where Wine is missing.
set -euo pipefail
root=${PT_WINE_PREFIX_ROOT:?}
export WINEDEBUG=${WINEDEBUG:--all}
command -v wine >/dev/null 2>&1 && command -v wineserver >/dev/null 2>&1 ||
  { echo "skipped: Wine is not installed (scripts/setup-deps installs wine and wine32)"; exit 77; }
mkdir -p "$root"

source "$(dirname "${BASH_SOURCE[0]}")/winePrefix.sh"

# a copy of the cached template in a folder of this build's own
copy_prefix() {
  local dest
  dest=$(mktemp -d "$root/$1.XXXXXX")
  wine_prefix_copy "$dest" >&2 || exit 1
  echo "$dest"
}

case "${1:-}" in
  --make-prefix)
    # what an earlier, killed run left
    rm -rf "$root"/brentools.*
    for old in "$root"/run.* "$root"/own.*; do
      [ -d "$old" ] && WINEPREFIX=$old wineserver -k 2>/dev/null || true
      rm -rf "$old"
    done
    prefix=$(copy_prefix run)
    echo "$prefix" >"$root/current"
    echo "wine prefix: $prefix"
    exit 0 ;;
  --end-prefix)
    if [ -f "$root/current" ]; then
      prefix=$(cat "$root/current")
      WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
      rm -rf "$prefix" "$root/current"
    fi
    exit 0 ;;
  --own-prefix)
    shift
    prefix=$(copy_prefix own)
    trap 'status=$?; WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; rm -rf "$prefix"; exit $status' EXIT ;;
  *)
    prefix=$(cat "$root/current") ;;
esac
export WINEPREFIX=$prefix
program=$1
shift
case "$program" in
  *.exe) wine "$program" "$@" ;;
  *) "$program" "$@" ;;
esac
