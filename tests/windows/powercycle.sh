#!/usr/bin/env bash
# The power-cycle key under Wine, in a prefix of the test's own: a second
# process sees the volatile subkey, and once the prefix's wineserver has
# ended and started again (Wine's boot) the subkey is gone, as at a boot.
# Wine 8 also drops the non-volatile key above it then, which Windows keeps:
# that difference is printed, and the probe's answer checked against what
# Wine kept.
set -euo pipefail
probe=$1
run() { wine "$probe" "$@" | tr -d '\r'; }
fail() { echo "FAULT: $*"; exit 1; }

[ "$(run check)" = "powercycle no" ] || fail "a first start in a fresh prefix is no power cycle"
[ "$(run state)" = "key present subkey present" ] || fail "the keys are not there for a second process"
[ "$(run check)" = "powercycle no" ] || fail "a second process of the same boot saw a power cycle"

# the power cycle: every process ends, the wineserver saves the registry and
# exits; the next program starts it again
wineserver -w
state=$(run state)
case "$state" in
  "key present subkey absent")
    [ "$(run check)" = "powercycle yes" ] || fail "the key stayed and the subkey went, yet no power cycle"
    echo "ok: the volatile subkey went with the wineserver; the key stayed, as on Windows" ;;
  "key absent subkey absent")
    [ "$(run check)" = "powercycle no" ] || fail "no key after the restart, yet a power cycle"
    echo "ok: the volatile subkey went with the wineserver"
    echo "differs from Windows: Wine dropped the non-volatile key above the volatile subkey too," \
         "so the plug-in sees a first start, not a power cycle" ;;
  *) fail "after the restart: $state (the volatile subkey must be gone)" ;;
esac
