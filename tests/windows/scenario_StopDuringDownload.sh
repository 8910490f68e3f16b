#!/usr/bin/env bash
# brensvc.exe under Wine: the host leaves and comes back (the service opens
# COM5 afresh and tells it its capabilities again), then a Ctrl-C while the
# installer comes in slowly: the service ends at once with status 0, the
# host hears the run end as a cancel ends it (install states 1, 2, 4, 0 and
# "toolinstall.end 0"), nothing is left in the download folder and no
# installer ran.
source "$(dirname "$0")/wineHarness.sh"
win_begin StopDuringDownload

GUEST_STORE_RATE=4k guest_start_store
win_config
win_start_host
win_start_service
win_wait_for 'hyx.tools.set_version_status 2' || win_fail "no first version check"

# the host goes and comes back
win_stop_host
win_start_host
win_wait_for 'tools.capability.features 34=1' || win_fail "no capabilities after the host came back"
[ "$(win_count 'host link: connected to' "$run/service.log")" -ge 2 ] ||
  win_fail "the service did not open the port again"
# the check that a host coming back brings has ended, so a start is not busy
guest_wait "$WIN_TIMEOUT" bash -c "[ \$(grep -c 'run ended: trigger timer' '$run/service.log') -ge 2 ]" ||
  win_fail "no second timer check after the host came back"

win_host start
win_wait_for 'hyx.tools.set_install_state 2' || win_fail "no download began"
win_wait_for 'PTUpgradePantrelGetFile: Fetching: /brennic/apps/brentools/windows32/12.4.7/' \
  "$WIN_TIMEOUT" "$run/service.log" || win_fail "the installer's transfer did not begin"
sleep 1
start=$SECONDS
status=0
win_stop_service || status=$?
took=$((SECONDS - start))
[ "$status" = 0 ] || win_fail "brensvc.exe ended with status $status"
# the transfer alone would take several seconds more
[ $took -lt 15 ] || win_fail "the stop took $took s"
win_wait_for 'toolinstall.end 0' 5 || win_fail "the host did not hear toolinstall.end 0"
states=$(grep -oE 'set_install_state [0-9]+' "$transcript" | awk '{print $2}' | paste -sd' ')
[ "$states" = "1 2 4 0" ] || win_fail "the host heard install states $states, expected 1 2 4 0"
grep -q 'MESSAGE brensvc: brensvc stopped' "$run/service.log" || win_fail "no clean stop in the log"
left=$(find "$WINEPREFIX"/drive_c/users/*/Temp -path '*brentools-*' -type f 2>/dev/null)
[ -z "$left" ] || win_fail "the stop left $left"
[ ! -s "$records" ] || win_fail "an installer ran from a stopped download"
echo "StopDuringDownload: host back and capabilities again; the stop took $took s, status 0, 1 2 4 0 heard, nothing left"
