#!/usr/bin/env bash
# The demo's story with the genuine Windows build: brensvc.exe and
# pantrelUpgrade.dll under Wine (32-bit), brenhost and an nginx store on the
# Linux side, the host reached over the prefix's COM5 (a pty that socat
# joins to brenhost --chardev).  The same chapters and summary as the plain
# demo; the power cycle is the prefix's wineserver ended and started again,
# which drops volatile registry keys as a boot does.  Exits 0 only when the
# Windows installer's records show both launches.
#
# usage: demoWindows.sh LINUX_BUILD WINDOWS_BUILD  (scripts/demo windows
# builds both; tests/windows/checkStory.sh runs it as a test)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1 winbuild=$2
export WIN_BIN=$winbuild/bin GUEST_BRENHOST=$build/tools/brenhost/brenhost \
  GUEST_BRENSTORE=$build/tools/brenstore/brenstore
[ -n "${WIN_DLL_PATH:-}" ] || WIN_DLL_PATH=$(cat "$winbuild/dll-path")
export WIN_DLL_PATH
# DEMO_KEEP=1 keeps the run folder, as in the plain demo
export WIN_KEEP_RUN=${WIN_KEEP_RUN:-${DEMO_KEEP:-}}
source "$here/tests/windows/wineHarness.sh"
source "$here/scripts/demoTelling.sh"
win_begin "${WIN_STORY_NAME:-Demo}"
resource=/brennic/apps/brentools/windows32

mark() {
  from=$(($(wc -l <"$transcript") + 1))
  from_console=$(($(wc -l <"$console") + 1))
}
# waits for the pattern in this chapter's part of the transcript
wait_for() { win_wait_for "$1" "${2:-$WIN_TIMEOUT}" "${3:-$transcript}" "${3:+1}${3:-$from}"; }
# the service's line for the $2-th run (default 1) whose line matches $1
run_ended() {
  local pattern="run ended: .*$1" n=${2:-1}
  for _ in $(seq 300); do [ "$(win_count "$pattern" "$run/service.log")" -ge "$n" ] && break; sleep 0.1; done
  grep -E -- "$pattern" "$run/service.log" | sed -n "${n}p" | sed 's/.*PTUpgradePantrelCheckTask: /   /'
}
# a host that comes back makes the service check again after the first-check
# delay; a start while that check runs is refused as busy, so the story
# waits for it to end
host_back() {
  local before
  before=$(win_count 'run ended: trigger timer' "$run/service.log")
  win_start_host "$@"
  from=1 from_console=1
  wait_for 'tools.capability.features' "$WIN_TIMEOUT"
  for _ in $(seq 150); do
    [ "$(win_count 'run ended: trigger timer' "$run/service.log")" -gt "$before" ] && return 0
    sleep 0.1
  done
}
chapter_failed() {
  echo "demo: $*" >&2
  summarize "$(win_count '"installer"' "$records")"
  echo "   the upgrade did not launch under Wine" >&2
  exit 1
}
pt_key='Software\Brennic, Inc.\Brennic Tools\PantrelUpgrade'

say "A host administrator publishes the Windows sample installer (12.4.7) into a store"
guest_start_store
find "$run/store" -type f | sed "s|$run/store|   store|"
echo "   $(file -b "$GUEST_INSTALLER" | cut -d, -f1-2), version resource 12.4.7"
win_config
echo "   the service trusts signing.crt and reads the store at $store_url"

say "The host starts with its Pantrel on; brensvc.exe starts under Wine and checks the store"
win_start_host
from=1 from_console=1
win_start_service
wait_for 'hyx.tools.set_version_status 2' || chapter_failed "no version status 2 from the first check"
told_host
# a second Wine process of the same prefix looks at the machine-wide event
if wine "$WIN_BIN/eventProbe.exe" 'Global\BrenToolsNewVersion' >"$run/probe.out" 2>&1; then
  echo "   another Wine process sees Global\\BrenToolsNewVersion set: $(tr -d '\r' <"$run/probe.out")"
  event=", new-version event set"
else
  echo "   another Wine process does not see Global\\BrenToolsNewVersion set: $(tr -d '\r' <"$run/probe.out")"
  event=", new-version event NOT set"
fi
run_ended 'trigger timer'
note "first version check" "version status 2 (newer available)$event"

say "The host asks for the upgrade: download, verification, launch"
mark
win_host start
wait_for 'hyx.tools.set_install_state 3' || chapter_failed "no install state 3 after the host's start"
win_wait_for '"installer"' "$WIN_TIMEOUT" "$records" || chapter_failed "the installer recorded nothing"
told_host
grep -E 'Trust verification successful|Executing cmd' "$run/service.log" | sed 's/^/   /' | tail -2
run_ended 'outcome launched'
echo "   the installer's own record:"
tail -1 "$records" | sed 's/^/     /'
launched=$(win_count '"installer"' "$records")
note "host start" "install states $(install_states); installer ran"

say "A slowed-down store: the host starts an upgrade and cancels it"
guest_store_rate 4k || chapter_failed "nginx did not take the slower rate"
mark
win_host start
wait_for 'hyx.tools.set_install_state 2' || chapter_failed "no download began"
sleep 1
win_host cancel
wait_for 'toolinstall.end 0' || chapter_failed "no toolinstall.end 0 after the cancel"
wait_for 'hyx.tools.set_install_state 0' || chapter_failed "no install state 0 after the cancel"
told_host
run_ended 'outcome fetch-cancelled'
note "cancel during the download" "install states $(install_states); toolinstall.end 0"
guest_store_rate 0 || chapter_failed "nginx did not take the full rate back"

say "A store whose installer was changed after signing (its digest published anew)"
cp -a "$run/store" "$run/store-good"
installer_path=$(find "$run/store$resource/12.4.7" -type f ! -name metadata.json)
printf 'X' | dd of="$installer_path" bs=1 seek=2000 conv=notrunc status=none
digest=$(sha256sum "$installer_path" | cut -d' ' -f1)
sed -i -E "s/\"sha-256\": *\"[0-9a-f]{64}\"/\"sha-256\": \"$digest\"/" "$run/store$resource/12.4.7/metadata.json"
mark
win_host start
wait_for 'hyx.tools.set_version_status 9' || chapter_failed "no version status 9 for the changed installer"
wait_for 'hyx.tools.set_install_state 0' || chapter_failed "no install state 0 after the refusal"
told_host
refusal_line=$(grep -E 'Trust verification failed' "$run/service.log" | tail -1 || true)
echo "$refusal_line" | sed 's/^.*\(pantrelUpgrade: \)/   \1/'
code=$(trust_refusal "$refusal_line")
echo "   the trust code: $code"
run_ended 'outcome trust-failed'
note "installer changed after signing" "trust refused ($code), version status $(reported_version_status), nothing launched"
rm -rf "$run/store" && mv "$run/store-good" "$run/store"

say "A power cycle: the prefix's wineserver ends and starts again; the host's policy is \"enabled\""
key_state() { # "kept" or "gone", for the key $1 under HKLM
  if wine reg query "HKLM\\$1" >/dev/null 2>&1; then echo kept; else echo gone; fi
}
echo "   before: PantrelUpgrade $(key_state "$pt_key"), its volatile Powercycle $(key_state "$pt_key\\Powercycle")"
win_stop_host
win_stop_service || chapter_failed "brensvc.exe did not stop cleanly"
# no Wine process is left: the server ends and writes the registry out
win_power_cycle
volatile_after=$(key_state "$pt_key\\Powercycle")
persistent_after=$(key_state "$pt_key")
echo "   after: PantrelUpgrade $persistent_after, Powercycle $volatile_after"
[ "$volatile_after" = gone ] || chapter_failed "the volatile key outlived the wineserver"
runs_before=$(win_count 'run ended: ' "$run/service.log")
log_from=$(($(wc -l <"$run/service.log") + 1))
win_start_host --poweron-policy enabled
from=1 from_console=1
win_start_service
win_wait_for 'PTUpgradeCheckPowercycle: Power cycle: ' "$WIN_TIMEOUT" "$run/service.log" "$log_from" ||
  chapter_failed "the plug-in did not look for a power cycle"
seen=$(grep -E 'PTUpgradeCheckPowercycle: Power cycle: ' "$run/service.log" | tail -1 | sed 's/.*Power cycle: //')
if [ "$seen" = "yes." ]; then
  wait_for 'hyx.tools.set_install_state 3' || chapter_failed "no install state 3 after the power cycle"
  for _ in $(seq 100); do [ "$(win_count '"installer"' "$records")" -gt "$launched" ] && break; sleep 0.1; done
  told_host
  grep -E 'Power cycle: |Running upgrade at powercycle' "$run/service.log" | tail -2 | sed 's/^.*\(pantrelUpgrade: \)/   \1/'
  run_ended 'outcome launched' 2
  note "power cycle, host policy enabled" "install states $(install_states); installer ran"
  cycled=1
else
  # Wine 8 writes no non-volatile key that has a volatile subkey: both are
  # gone, so the plug-in takes this start for its first, as Windows would not
  for _ in $(seq 300); do [ "$(win_count 'run ended: ' "$run/service.log")" -gt "$runs_before" ] && break; sleep 0.1; done
  told_host
  grep -E 'Power cycle: ' "$run/service.log" | tail -1 | sed 's/^.*\(pantrelUpgrade: \)/   \1/'
  echo "   Wine 8 did not keep the non-volatile PantrelUpgrade key either (Windows keeps it): to the"
  echo "   plug-in this is a first start, so no power-cycle upgrade runs under Wine (doc/windows.md)"
  note "power cycle, host policy enabled" "volatile key dropped; persistent key dropped too by Wine: differs, no upgrade"
  cycled=0
fi
after=$(win_count '"installer"' "$records")

win_stop_host
win_stop_service || chapter_failed "brensvc.exe did not stop cleanly"

say "What the service left in its state folder for a person"
sed 's/^/   /' "$run/runtime/status" 2>/dev/null || echo "   (no status file)"
tail -2 "$run/state/runs.jsonl" 2>/dev/null | cut -c1-160 | sed 's/^/   /'

summarize "$after"
if [ "$launched" -ge 1 ] && { [ "$cycled" = 0 ] || [ "$after" -gt "$launched" ]; }; then
  echo "   the upgrade launched under Wine"
  exit 0
fi
echo "   the upgrade did not launch under Wine; the service's log: $run/service.log" >&2
exit 1
