#!/usr/bin/env bash
# The package's life in a booted guest, as an administrator lives it: a
# guest with neither the host's port nor its socket (the package's service
# says so once and ends, at boot and at install, without holding apt); the
# package purged and installed again with apt-get install ./...deb; the
# socket configured, a host start run to install state 3 with the
# installer's record; then apt-get purge.  After the purge nothing of ours is
# left that was not there before the install, but what dpkg itself names
# (a folder that holds the administrator's files).
source "$(dirname "$0")/guestHarness.sh"
guest_begin Purge

packages=("${GUEST_PACKAGES:?the package folder (install.Packages makes it)}"/brentools_*.deb)
[ -f "${packages[0]}" ] || guest_fail "no brentools package in $GUEST_PACKAGES"
cp "${packages[0]}" "$run/root/root/"
deb=/root/$(basename "${packages[0]}")
nohost="no host here: neither the virtio-serial port /dev/virtio-ports/org.brennic.tools.0 nor the socket /run/brentools/host.sock is there"
guest_boot
guest_booted || guest_fail "the guest did not finish its boot: $(guest_run systemctl is-system-running)"

# the boot: the service said why it is not running, once, and is no failure
ended_without_host() {
  [ "$(guest_prop brensvc ActiveState)" = inactive ] && [ "$(guest_prop brensvc Result)" = success ]
}
no_host_lines() { guest_run journalctl --no-pager -o cat -u brensvc | grep -cF "$nohost" || true; }
guest_wait "$GUEST_TIMEOUT" ended_without_host ||
  guest_fail "with no host brensvc is $(guest_prop brensvc ActiveState) ($(guest_prop brensvc Result))"
[ "$(no_host_lines)" = 1 ] || guest_fail "the boot said '$nohost' $(no_host_lines) times, expected once"
status=$(guest_run brenctl status 2>&1 || true)
grep -qF "$nohost" <<<"$status" || guest_fail "brenctl status does not say why: $status"

# what the guest holds without the package
snapshot() {
  # what changes by itself, and is no package's: logs, apt's and dpkg's
  # own books, systemd's runtime state, the temporary folders
  guest_run find / /run -xdev \
    \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /var/tmp \
    -o -path /var/log -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache/apt \
    -o -path /var/cache/debconf -o -path /var/cache/ldconfig -o -path /run/systemd \
    -o -path /run/log -o -path /run/user -o -path /run/brenhost -o -path /run/udev \
    -o -path /var/lib/systemd/catalog -o -path /var/lib/systemd/random-seed \
    -o -path /root/.bash_history -o -path "$deb" \) -prune -o -print | sort -u
}
purge() {
  guest_run env DEBIAN_FRONTEND=noninteractive apt-get purge -y brentools >"$run/purge-$1.out" 2>&1 ||
    guest_fail "apt-get purge brentools failed: $(tail -5 "$run/purge-$1.out")"
}
purge first
snapshot >"$run/before.txt"
grep -q "^/usr/sbin/brensvc$" "$run/before.txt" && guest_fail "brensvc is still there after the purge"

# installed again, by apt from the file; still no host: postinst's start
# ends at once, with the one line, and no wait for a host
before=$(no_host_lines)
guest_run env DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >"$run/install.out" 2>&1 ||
  guest_fail "apt-get install $deb failed: $(tail -5 "$run/install.out")"
[ "$(guest_run systemctl is-enabled brensvc)" = enabled ] || guest_fail "the install did not enable brensvc"
guest_wait "$GUEST_TIMEOUT" ended_without_host ||
  guest_fail "after the install brensvc is $(guest_prop brensvc ActiveState) ($(guest_prop brensvc Result))"
[ "$(no_host_lines)" = $((before + 1)) ] ||
  guest_fail "the install's start said '$nohost' $(($(no_host_lines) - before)) times, expected once"
! journal_has "no host answered within" || guest_fail "the service waited for a host that cannot come"

# the socket configured (a drop-in of the administrator's), a host start:
# the service's state, cache and runtime folder fill
guest_start_store
guest_start_host
guest_configure
guest_run systemctl daemon-reload
guest_run systemctl restart brensvc || guest_fail "brensvc did not start on the configured socket"
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" ||
  guest_fail "the host did not get the capabilities over the configured socket"
host_console start
started() { [[ $(host_install_states) == *"1 2 3"* ]]; }
guest_wait "$GUEST_TIMEOUT" started || guest_fail "the host's start reported '$(host_install_states)', expected 1 2 3"
recorded() { [ "$(installer_records)" -ge 1 ]; }
guest_wait "$GUEST_TIMEOUT" recorded || guest_fail "the installer left no record"
for d in /var/lib/brentools /var/cache/brentools /run/brentools; do
  guest_run test -d "$d" || guest_fail "the run left no $d to purge"
done

# the purge: what is left beside what was there before the install is the
# administrator's (its drop-in, the trust anchors) and the folders dpkg
# names as kept for them
purge second
snapshot >"$run/after.txt"
# (apt's progress lines end in carriage returns)
mapfile -t kept < <(tr '\r' '\n' <"$run/purge-second.out" |
  sed -n "s/^dpkg: warning: while removing brentools, directory '\([^']*\)' not empty so not removed$/\1/p")
admin=(/etc/brentools/trust-anchors.pem /etc/systemd/system/brensvc.service.d
  /etc/systemd/system/brensvc.service.d/guest-test.conf)
left=$(comm -13 "$run/before.txt" "$run/after.txt" | grep -vxF -f <(printf '%s\n' "${kept[@]}" "${admin[@]}") || true)
[ -z "$left" ] ||
  guest_fail "the purge left what is ours: $(tr '\n' ' ' <<<"$left"); apt-get said: $(tail -4 "$run/purge-second.out")"
# and dpkg said only that (for the administrator's files)
for k in "${kept[@]}"; do
  [ "$k" = /etc/brentools ] || guest_fail "dpkg kept $k, which holds none of the administrator's files"
done
gone=$(comm -23 "$run/before.txt" "$run/after.txt")
[ -z "$gone" ] || guest_fail "the purge took what was there before the install: $(tr '\n' ' ' <<<"$gone")"
guest_stop_host
echo "no host: one line, no wait; purged after a host start: nothing of ours left but /etc/brentools for the administrator's trust anchors"
