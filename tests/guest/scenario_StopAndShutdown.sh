#!/usr/bin/env bash
# Stop and shutdown during a download: `systemctl stop brensvc`, then a
# `systemctl poweroff` of the whole guest, each while the installer comes
# in slowly.  Each time the service ends at once with status 0, the host
# hears the run end as a cancel ends it (install states 1, 2, 4, 0 and
# "toolinstall.end 0"), and no run leaves anything in the download folder,
# also after the next boot.
source "$(dirname "$0")/guestHarness.sh"
guest_begin StopAndShutdown

installer_path=/brennic/apps/brentools/windows32/12.4.7/brentools-installer
# the installer (about 35 KiB) then takes some nine seconds
GUEST_STORE_RATE=4k guest_start_store
guest_start_host
guest_configure
guest_boot

# a host "start"; true once the installer's transfer has written bytes
start_download() {
  guest_wait "$GUEST_TIMEOUT" unit_is brensvc active || guest_fail "brensvc did not become active"
  guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" "$1" ||
    guest_fail "the host did not get the capabilities"
  host_console start
  guest_wait "$GUEST_TIMEOUT" journal_has "PTUpgradePantrelGetFile: Fetching: $installer_path->" ||
    guest_fail "the host's start did not reach the installer's transfer"
  guest_wait "$GUEST_TIMEOUT" download_begun || guest_fail "the installer's transfer wrote nothing"
}

# the run's ending as the host heard it, the n-th time
heard_ending() {
  guest_wait "$GUEST_TIMEOUT" host_saw "toolinstall.end 0" "$1" ||
    guest_fail "the host did not get toolinstall.end 0 (install states: $(host_install_states))"
  [ "$(host_install_states)" = "$2" ] ||
    guest_fail "the host heard install states $(host_install_states), expected $2"
}

# 1: the service alone is stopped
start_download 1
start=$SECONDS
guest_run systemctl stop brensvc || guest_fail "systemctl stop brensvc failed"
took=$((SECONDS - start))
# the transfer alone would take several seconds more; the bound is generous
[ $took -lt 20 ] || guest_fail "systemctl stop took $took s"
unit_is brensvc inactive || guest_fail "brensvc is $(guest_run systemctl is-active brensvc) after the stop"
[ "$(guest_prop brensvc ExecMainStatus)" = 0 ] ||
  guest_fail "brensvc ended with status $(guest_prop brensvc ExecMainStatus)"
heard_ending 1 "1 2 4 0"
[ -z "$(download_leftovers)" ] || guest_fail "the stop left $(download_leftovers)"

# 2: the whole guest powers off during the next download
guest_run systemctl start brensvc || guest_fail "systemctl start brensvc failed"
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" 2 ||
  guest_fail "the host did not get the capabilities after the start"
start_download 2
guest_run systemctl poweroff || guest_fail "systemctl poweroff failed"
guest_wait_exit 120 || guest_fail "the guest did not power off"
[ "$nspawn_status" = 0 ] || guest_fail "nspawn ended with $nspawn_status after a poweroff, expected 0"
heard_ending 2 "1 2 4 0 1 2 4 0"
guest_boot
guest_wait "$GUEST_TIMEOUT" unit_is brensvc active || guest_fail "brensvc did not become active after the boot"
[ -z "$(download_leftovers)" ] || guest_fail "the poweroff left $(download_leftovers)"
[ "$(installer_records)" = 0 ] || guest_fail "an installer ran from a stopped download"
echo "stop and shutdown: ended at once both times, the host told, nothing left behind (stop took $took s)"
