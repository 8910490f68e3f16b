#!/usr/bin/env bash
# A real reboot: `systemctl reboot` inside the guest ends nspawn with its
# reboot status and the same root boots again, with /run fresh and
# /var/lib/brentools kept.  The first start on the machine and a restart of
# the service without a reboot never upgrade; a start after a reboot does
# when the host's power-on policy answers "enabled", and does not when it
# answers "Enabled" (the text is compared exactly).
source "$(dirname "$0")/guestHarness.sh"
guest_begin Reboot

guest_start_store
guest_start_host --poweron-policy enabled
guest_configure
guest_boot

# boot 1: the machine's first start, then a restart of the service
guest_wait "$GUEST_TIMEOUT" journal_has "PTUpgradeCheckPowercycle: Power cycle: no." ||
  guest_fail "the first start did not probe for a power cycle"
guest_run systemctl restart brensvc || guest_fail "systemctl restart brensvc failed"
guest_wait "$GUEST_TIMEOUT" journal_has "PTUpgradeCheckPowercycle: Power cycle: no." 2 ||
  guest_fail "the restarted service did not probe for a power cycle"
! journal_has "Running upgrade at powercycle" || guest_fail "a start without a reboot ran the upgrade"
[ "$(installer_records)" = 0 ] || guest_fail "an installer ran without a reboot"

reboot_guest() {
  local boot_id
  boot_id=$(guest_run cat /proc/sys/kernel/random/boot_id)
  guest_run touch /run/brentools/before-reboot
  guest_run systemctl reboot || guest_fail "systemctl reboot failed"
  guest_wait_exit 120 || guest_fail "the guest did not go down after systemctl reboot"
  # 133: nspawn's status for a container that asked to reboot
  [ "$nspawn_status" = 133 ] || guest_fail "nspawn ended with $nspawn_status after a reboot, expected 133"
  [ -d "$run/root/var/lib/brentools" ] || guest_fail "/var/lib/brentools did not survive the reboot"
  guest_boot
  [ ! -e "$run/root/run/brentools/before-reboot" ] && ! guest_run test -e /run/brentools/before-reboot ||
    guest_fail "/run was not fresh after the reboot"
  # nspawn gives each boot of the container a boot id of its own
  [ "$(guest_run cat /proc/sys/kernel/random/boot_id)" != "$boot_id" ] ||
    guest_fail "the guest's boot id did not change with the reboot"
}

# boot 2: the host's policy "enabled": the upgrade runs by itself
host_console "poweron-policy enabled"
reboot_guest
guest_wait "$GUEST_TIMEOUT" journal_has "PTUpgradeCheckPowercycle: Power cycle: yes." ||
  guest_fail "the start after the reboot was not seen as a power cycle"
guest_wait "$GUEST_TIMEOUT" journal_has "Running upgrade at powercycle" ||
  guest_fail "the host's \"enabled\" did not start the upgrade"
launched() { [ "$(installer_records)" -ge 1 ]; }
guest_wait "$GUEST_TIMEOUT" launched || guest_fail "the installer did not run after the reboot"
grep -q '"version":"12.4.7"' "$run/root/var/lib/brentools/installer/installs.log" ||
  guest_fail "the installer's record is not the published 12.4.7"
guest_wait "$GUEST_TIMEOUT" host_saw "hyx.tools.set_install_state 3" ||
  guest_fail "the host did not hear that the installer launched: $(host_install_states)"

# boot 3: the host answers "Enabled": not the word, so no upgrade
host_console "poweron-policy Enabled"
reboot_guest
guest_wait "$GUEST_TIMEOUT" journal_has "PTUpgradeCheckPowercycle: Power cycle: yes." ||
  guest_fail "the start after the second reboot was not seen as a power cycle"
guest_wait "$GUEST_TIMEOUT" journal_has "No upgrade at powercycle" ||
  guest_fail "\"Enabled\" was not refused: $(guest_run journalctl --no-pager -b -o cat -u brensvc | grep -i powercycle)"
! journal_has "Running upgrade at powercycle" || guest_fail "\"Enabled\" ran the upgrade"
[ "$(installer_records)" = 1 ] || guest_fail "an installer ran again with \"Enabled\""
echo "a real reboot: status 133, /run fresh, state kept; \"enabled\" upgraded, \"Enabled\" and a restart did not"
