#!/usr/bin/env bash
# Someone logged in: root logged in by an autologin getty on the guest's
# console is an active logind session, and a host "start" launches the
# installer in it, with the session's id and seat (as logind says them) in
# the installer's environment.
source "$(dirname "$0")/guestHarness.sh"
guest_begin Login

guest_start_store
guest_start_host
guest_configure
# the image keeps the console getty off; this guest logs root in on it
rm -f "$run/root/etc/systemd/system/console-getty.service"
mkdir -p "$run/root/etc/systemd/system/console-getty.service.d"
cat >"$run/root/etc/systemd/system/console-getty.service.d/autologin.conf" <<'CONF'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --noclear --keep-baud - 115200,38400,9600 $TERM
CONF
# nobody types at the console: root's login shell stays, as a user would
echo 'exec sleep infinity' >"$run/root/root/.bash_profile"
guest_boot
guest_wait "$GUEST_TIMEOUT" unit_is brensvc active || guest_fail "brensvc did not become active"
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" ||
  guest_fail "the host did not get the capabilities"

root_session() {
  session=$(guest_run loginctl list-sessions --no-legend | awk '$3 == "root" { print $1; exit }')
  [ -n "$session" ] && [ "$(guest_run loginctl show-session "$session" -P State)" = active ]
}
guest_wait "$GUEST_TIMEOUT" root_session ||
  guest_fail "root's console login is no active session: $(guest_run loginctl list-sessions --no-legend)"
seat=$(guest_run loginctl show-session "$session" -P Seat)

host_console "start"
recorded() { [ "$(installer_records)" -ge 1 ]; }
guest_wait "$GUEST_TIMEOUT" recorded || guest_fail "the installer did not run: $(host_install_states)"
journal_has "PTUtil_ExecApp: Start process with user token" ||
  guest_fail "the installer was not started in root's session"
record=$(cat "$run/root/var/lib/brentools/installer/installs.log")
grep -qF "\"xdg_session_id\":\"$session\"," <<<"$record" ||
  guest_fail "the installer did not run in session $session: $record"
if [ -n "$seat" ]; then want_seat="\"$seat\""; else want_seat=null; fi
grep -qF "\"xdg_seat\":$want_seat," <<<"$record" ||
  guest_fail "the installer's seat is not logind's (${seat:-none}): $record"
grep -q '"uid":0,' <<<"$record" || guest_fail "the installer did not run as root: $record"
[ "$(guest_run loginctl show-session "$session" -P State)" = active ] ||
  guest_fail "root's session $session ended during the launch: $(guest_run loginctl list-sessions --no-legend)"
echo "someone logged in: the installer ran in root's console session $session, seat ${seat:-none}"
