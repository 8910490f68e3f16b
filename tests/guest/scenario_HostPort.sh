#!/usr/bin/env bash
# The service on a virtio-serial port under a real systemd: the packaged
# unit as it is (no drop-in), with a pty standing in for the port's device,
# bound into the guest where udev links the port, and socat playing QEMU's
# part outside (the chardev's server socket, and the pty as the port's other
# end) for brenhost --chardev.  A container has no udev and its systemd
# applies no device policy (DeviceAllow=); the virtual machine's test shows
# both.  What this shows: the service takes the port where it is, under the
# unit's PrivateDevices=yes the unit brings the port in (BindPaths=; without
# it the service finds no port), and over it the service gets to READY=1,
# its capabilities and a host start to install state 3.
source "$(dirname "$0")/guestHarness.sh"
guest_begin HostPort
command -v socat >/dev/null 2>&1 || guest_skip "socat is not installed (scripts/setup-deps installs it)"

guest_start_store
port=/dev/virtio-ports/org.brennic.tools.0
# QEMU's part: a server socket, and the port's other end once a host is on it
socat UNIX-LISTEN:"$hostsock/chardev.sock" PTY,link="$hostsock/port",rawer \
  >"$run/socat.out" 2>&1 &
guest_track socat $! socat
guest_wait "$GUEST_TIMEOUT" test -S "$hostsock/chardev.sock" ||
  guest_fail "socat did not listen: $(cat "$run/socat.out")"
GUEST_CHARDEV=$hostsock/chardev.sock guest_start_host
guest_wait "$GUEST_TIMEOUT" test -L "$hostsock/port" ||
  guest_fail "socat made no pty for the port: $(cat "$run/socat.out")"
pty=$(readlink -f "$hostsock/port")

r=$run/root
install -m 0644 "$run/keys/signing.crt" "$r/etc/brentools/trust-anchors.pem"
sed -i "s|^#\?pantrel-url=.*|pantrel-url=$store_url|" "$r/etc/brentools/tools.conf"
[ ! -e "$r/etc/systemd/system/brensvc.service.d" ] ||
  guest_fail "the guest root has drop-ins for brensvc: $(ls "$r/etc/systemd/system/brensvc.service.d")"
GUEST_BIND=$pty:$port guest_boot

guest_wait "$GUEST_TIMEOUT" unit_is brensvc active ||
  guest_fail "brensvc is $(guest_run systemctl is-active brensvc) on the port, expected active"
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" ||
  guest_fail "the host did not get the capabilities over the port"
journal_has "host link: connected to $port" || guest_fail "the service did not say it is on the port"
main=$(guest_prop brensvc MainPID)
# the sandbox: a /dev of its own, with the port in it and the guest's other
# devices not
service_run "$main" test -c "$port" || guest_fail "the port is not a device inside the service's sandbox"
guest_run test -e /dev/console && service_run "$main" test -e /dev/console &&
  guest_fail "the service sees the guest's /dev, not a private one"
[ "$(service_run "$main" stat -c %t:%T "$port")" = "$(stat -c %t:%T "$pty")" ] ||
  guest_fail "the service's port is another device than the one bound in"

host_console start
started() { [[ $(host_install_states) == *"1 2 3"* ]]; }
guest_wait "$GUEST_TIMEOUT" started ||
  guest_fail "a host start over the port reported '$(host_install_states)', expected 1 2 3"
recorded() { [ "$(installer_records)" -ge 1 ]; }
guest_wait "$GUEST_TIMEOUT" recorded ||
  guest_fail "the installer left no record"
guest_stop_host
echo "on the port without a drop-in: the unit's sandbox let the port in, active, capabilities, a start to install state 3"
