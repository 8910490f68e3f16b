#!/usr/bin/env bash
# The story of `./scripts/demo guest`, told in a booted guest: the service
# runs as the packaged unit under the guest's own systemd, brenhost and the
# nginx store outside; the power cycle is a real reboot of the guest.  The
# same chapters and summary as the plain demo; exits 0 only when the
# upgrade launched in the guest, both on the host's start and after the
# reboot, as the installer's own records inside the guest show.  A chapter
# whose run ends otherwise stops the story at once with one line saying
# which, the summary so far and status 1.
#
# Takes the guest harness's environment (guestHarness.sh); the argument
# names the run (default Demo), so that two stories can run side by side.
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/tests/guest/guestHarness.sh"
source "$here/scripts/demoTelling.sh"
guest_begin "${1:-Demo}"
# Ctrl-C at the demo reaches the story as TERM (scripts/demoGuest.sh passes
# it on): the guest goes down without a failure's report
trap 'guest_interrupted=1; exit 143' TERM INT HUP

resource=/brennic/apps/brentools/windows32
installer_path=$resource/12.4.7/brentools-installer
console=$run/host.out
from_console=1
launched=0

# where the chapter goes on from: the next line of the host's console
mark() { from_console=$(($(wc -l <"$console") + 1)); }

# the story cannot go on: why, the summary so far, status 1
story_stops() {
  echo "demo: $*" >&2
  summarize "$(installer_records)"
  echo "   the upgrade did not launch in the guest" >&2
  exit 1
}

# the service's journal in this boot, as `journalctl -u brensvc` shows it
service_journal() { guest_run journalctl --no-pager -b -o cat -u brensvc; }
# the service's lines in this boot that match the regular expression $1,
# as the guest's journal shows them
service_said() {
  guest_run journalctl --no-pager -b -o short -u brensvc | grep -E -- "$1" | sed 's/^/   /' || true
}

# waits for the n-th ($2, default 1) run of this boot whose summary line
# holds $1 and keeps that line in $run_line ("run ended: ..."); the line
# comes once the run has given its claim back, so the next chapter's start
# is not skipped for it
run_ended() {
  local pattern="PTUpgradePantrelCheckTask: run ended: $1" n=${2:-1}
  guest_wait "$GUEST_TIMEOUT" journal_has "$pattern" "$n" ||
    story_stops "no run of this boot ended with '$1' (run $n of them) in ${GUEST_TIMEOUT} s"
  run_line=$(service_journal | grep -F -- "$pattern" | sed -n "${n}p")
  run_line=${run_line#PTUpgradePantrelCheckTask: }
}
show_run() { echo "   $run_line"; }
# waits until the guest sent the host $1 for the n-th ($2) time
host_heard() {
  guest_wait "$GUEST_TIMEOUT" host_saw "$1" "${2:-1}" ||
    story_stops "the host did not hear '$1' (install states: $(install_states))"
}
# the next count of a message the guest sends the host
next_count() { echo $(($(host_count "$1") + 1)); }

say "A host administrator publishes the sample installer (12.4.7) into a store"
guest_start_store
sed 's/^/   /' "$run/publish.out"
find "$run/store" -type f | sort | sed "s|$run/store|   store|"
echo "   collection: $(cat "$run/store$resource/metadata.json")"
echo "   nginx serves it at $store_url, outside the guest"

say "The host starts with its Pantrel on; the guest boots, its systemd starts the tools service, which checks the store"
guest_start_host
# BRENTOOLS_TEST_FIRST_CHECK_MS: the tests' way of not waiting the real 15
# to 60 s for the first version check; the demo borrows it
guest_configure "Environment=BRENTOOLS_TEST_FIRST_CHECK_MS=1500"
echo "   the guest trusts the store's key (/etc/brentools/trust-anchors.pem) and reads it at $store_url"
mark
guest_boot
guest_wait "$GUEST_TIMEOUT" unit_is brensvc active ||
  story_stops "brensvc.service is $(guest_run systemctl is-active brensvc), not active"
echo "   guest: systemd $(guest_run systemctl --version | awk 'NR == 1 { print $2 }') as PID 1; brensvc.service active, from the package $(guest_run dpkg-query -W -f '${Package} ${Version}' brentools)"
run_ended 'trigger timer'
host_heard "hyx.tools.set_version_status 2"
told_host
[ -n "$(service_said 'PTNotify_Set: Global\\BrenToolsNewVersion set state 1')" ] ||
  story_stops "the first check did not set the new-version event: $run_line"
echo "   the machine-wide event BrenToolsNewVersion is set: a newer version is offered"
show_run
note "first version check" "version status 2 (newer available), new-version event set"

say "The host asks for the upgrade: download, verification, launch as a unit of its own"
mark
host_console start
run_ended 'trigger host' 1
[[ $run_line == *", outcome launched, "* ]] || story_stops "the host's start did not launch the installer: $run_line"
installed() { [ "$(installer_records)" -gt "$launched" ]; }
guest_wait "$GUEST_TIMEOUT" installed || story_stops "the launched installer wrote no record in the guest"
host_heard "hyx.tools.set_install_state 3" 1
told_host
service_said 'Trust verification successful|Executing cmd|started as unit' | tail -3
show_run
echo "   the installer's own record, in the guest's /var/lib/brentools/installer/installs.log:"
tail -1 "$run/root/var/lib/brentools/installer/installs.log" | sed 's/^/     /'
launched=$(installer_records)
note "host start" "install states $(install_states); installer ran"

say "A slowed-down store: the host starts an upgrade and cancels it"
guest_store_rate 4k
echo "   nginx now sends 4 KiB a second"
mark
downloading=$(next_count "hyx.tools.set_install_state 2")
fetching=$(($(journal_count "PTUpgradePantrelGetFile: Fetching: $installer_path->") + 1))
idle=$(next_count "hyx.tools.set_install_state 0")
host_console start
host_heard "hyx.tools.set_install_state 2" "$downloading"
guest_wait "$GUEST_TIMEOUT" journal_has "PTUpgradePantrelGetFile: Fetching: $installer_path->" "$fetching" ||
  story_stops "the host's start did not reach the installer's transfer"
sleep 1
host_console cancel
run_ended 'trigger host' 2
[[ $run_line == *", outcome fetch-cancelled, "* ]] || story_stops "the cancel was not obeyed: $run_line"
host_heard "hyx.tools.set_install_state 0" "$idle"
told_host
service_said 'Canceled' | tail -2
show_run
guest_store_rate 0
note "cancel during the download" "install states $(install_states); toolinstall.end 0"

say "A store whose installer was changed after signing (its digest published anew)"
cp -a "$run/store" "$run/store-good"
printf 'X' | dd of="$run/store$installer_path" bs=1 seek=2000 conv=notrunc status=none
digest=$(sha256sum "$run/store$installer_path" | cut -d' ' -f1)
sed -i -E "s/\"sha-256\": *\"[0-9a-f]{64}\"/\"sha-256\": \"$digest\"/" "$run/store$resource/12.4.7/metadata.json"
mark
idle=$(next_count "hyx.tools.set_install_state 0")
host_console start
run_ended 'trigger host' 3
[[ $run_line == *", outcome trust-failed, "* ]] || story_stops "the changed installer was not refused: $run_line"
host_heard "hyx.tools.set_install_state 0" "$idle"
told_host
refusal=$(service_said 'Trust verification failed' | tail -1)
echo "$refusal"
trust=$(trust_refusal "$refusal")
echo "   the trust code: $trust"
show_run
[ "$(installer_records)" = "$launched" ] || story_stops "an installer ran from the changed store"
note "installer changed after signing" "trust refused ($trust), version status $(reported_version_status), nothing launched"
rm -rf "$run/store" && mv "$run/store-good" "$run/store"

say "A power cycle: the guest reboots (systemctl reboot inside); the host's power-on policy is \"enabled\""
host_console "poweron-policy enabled"
boot_id=$(guest_run cat /proc/sys/kernel/random/boot_id)
guest_run touch /run/brentools/before-reboot
guest_run systemctl reboot || story_stops "systemctl reboot failed in the guest"
guest_wait_exit 120 || story_stops "the guest did not go down after systemctl reboot"
# 133: nspawn's status for a container that asked to reboot
[ "$nspawn_status" = 133 ] || story_stops "systemd-nspawn ended with $nspawn_status, not with a reboot's 133"
echo "   systemd-nspawn ended with status 133 (the guest asked to reboot); the same root boots again"
mark
launching=$(next_count "hyx.tools.set_install_state 3")
guest_boot
[ "$(guest_run cat /proc/sys/kernel/random/boot_id)" != "$boot_id" ] || story_stops "the guest's boot id did not change"
! guest_run test -e /run/brentools/before-reboot || story_stops "/run was not fresh after the reboot"
[ "$(installer_records)" -ge "$launched" ] || story_stops "the installer's records did not outlive the reboot"
echo "   a new boot id, /run fresh, /var/lib/brentools kept (the installer's record is still there)"
run_ended 'trigger power cycle, host policy' 1
[[ $run_line == *", outcome launched, "* ]] || story_stops "the upgrade did not launch after the reboot: $run_line"
guest_wait "$GUEST_TIMEOUT" installed || story_stops "the installer launched after the reboot wrote no record"
host_heard "hyx.tools.set_install_state 3" "$launching"
told_host
service_said 'Power cycle: |Running upgrade at powercycle' | tail -2
show_run
note "power cycle, host policy enabled" "rebooted (status 133); install states $(install_states); installer ran"

say "What brenctl status tells a person in the guest afterwards, with the service stopped"
guest_run systemctl stop brensvc || story_stops "systemctl stop brensvc failed"
guest_run brenctl status | sed 's/^/   /'
after=$(installer_records)
guest_run systemctl poweroff || story_stops "systemctl poweroff failed in the guest"
guest_wait_exit 120 || story_stops "the guest did not power off"
guest_stop_host

summarize "$after"
if [ "$launched" -ge 1 ] && [ "$after" -gt "$launched" ]; then
  echo "   the upgrade launched in the guest"
  exit 0
fi
echo "   the upgrade did not launch in the guest" >&2
exit 1
