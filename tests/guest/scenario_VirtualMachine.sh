#!/usr/bin/env bash
# A virtual machine: the same root booted by QEMU (TCG) from a disk of its
# own, the service reaching the host over the virtio-serial port real guest
# agents use, brenhost on QEMU's side of it, the store through QEMU's user
# network.  The first check's version status reaches the host; the host
# leaves and comes back, and is greeted again; its "start" gets to install
# state 3 with the installer's record; a reboot from inside the guest, with
# the host's power-on policy "enabled", gives the power-cycle upgrade; the
# guest then powers itself off.
source "$(dirname "$0")/vmHarness.sh"
vm_require
# two boots under TCG on a loaded machine, and what runs between them
GUEST_DEADLINE=${GUEST_DEADLINE:-600}
guest_begin VirtualMachine

guest_start_store
vm_store
guest_packaged_command=1 guest_configure "Environment=BRENTOOLS_TEST_FIRST_CHECK_MS=500"
vm_configure
vm_make_disk
vm_boot
GUEST_CHARDEV=$vm_port_socket
guest_start_host

# boot 1: the service finds the port and the host answers on it
vm_wait_ready
first_boot=$vm_boot_id
guest_wait "$VM_BOOT_TIMEOUT" host_saw "tools.capability.features 34=1" ||
  guest_fail "the host got no capabilities over the port: $(tail -5 "$run/host.out")"
vm_run test -c "/dev/virtio-ports/$VM_PORT" || guest_fail "the guest has no /dev/virtio-ports/$VM_PORT"
[ "$(vm_run systemctl is-active brensvc)" = active ] || guest_fail "brensvc is not active in the guest"
guest_wait "$GUEST_TIMEOUT" host_saw "hyx.tools.set_version_status 2" ||
  guest_fail "the first check's version status did not reach the host: $(tail -5 "$run/host.out")"

# the host goes and comes back on QEMU's socket: the guest sees its port
# closed and opened again and greets the new host afresh
guest_stop_host
guest_start_host
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" ||
  guest_fail "the service did not greet the host that came back: $(tail -5 "$run/host.out")"

# a host "start": downloaded through QEMU's relay, launched, recorded
host_console start
guest_wait "$GUEST_TIMEOUT" host_saw "hyx.tools.set_install_state 3" ||
  guest_fail "the host's start did not reach install state 3: $(host_install_states)"
records() { vm_run cat /var/lib/brentools/installer/installs.log 2>/dev/null | grep -c '^{' || true; }
recorded() { [ "$(records)" -ge "$1" ]; }
guest_wait "$GUEST_TIMEOUT" recorded 1 || guest_fail "the installer left no record in the guest"
record=$(vm_run cat /var/lib/brentools/installer/installs.log)
grep -q '"version":"12.4.7"' <<<"$record" || guest_fail "the record is not the published 12.4.7's: $record"
grep -q '"uid":0,' <<<"$record" || guest_fail "the installer did not run as root: $record"
grep -q "GET /brennic/apps/brentools/windows32/12.4.7/brentools-installer 200 " "$run/nginx/access.log" ||
  guest_fail "the installer did not come from the loopback store: $(tail -3 "$run/nginx/access.log")"

# boot 2: a reboot from inside, the host's policy "enabled": the upgrade
# runs by itself
host_console "poweron-policy enabled"
vm_reboot
[ "$vm_boot_id" != "$first_boot" ] || guest_fail "the guest's boot id did not change with the reboot"
guest_wait "$VM_BOOT_TIMEOUT" host_saw "tools.capability.features 34=1" 2 ||
  guest_fail "the service did not come back over the port after the reboot: $(tail -5 "$run/host.out")"
guest_wait "$GUEST_TIMEOUT" vm_journal_has "PTUpgradeCheckPowercycle: Power cycle: yes." ||
  guest_fail "the start after the reboot was not seen as a power cycle"
guest_wait "$GUEST_TIMEOUT" vm_journal_has "Running upgrade at powercycle" ||
  guest_fail "the host's \"enabled\" did not start the upgrade"
guest_wait "$GUEST_TIMEOUT" recorded 2 || guest_fail "the installer did not run after the reboot"
guest_wait "$GUEST_TIMEOUT" host_saw "hyx.tools.set_install_state 3" 2 ||
  guest_fail "the host did not hear the power-cycle upgrade launch: $(host_install_states)"

vm_poweroff || guest_fail "the guest did not power off: $(vm_console_text | tail -5)"
echo "a virtual machine: the first check, a host start and the power-cycle upgrade over $VM_PORT"
