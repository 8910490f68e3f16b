#!/usr/bin/env bash
# A host "start": the installer runs as a transient unit of its own, seen
# by the guest's systemd while it runs, outside the service's cgroup and
# sandbox, its output in its own journal; it outlives a restart of the
# service, which it does itself as a real installer does; the run's summary
# line and brenctl status tell of it; the run's folder survives that restart
# and goes at the next boot.
source "$(dirname "$0")/guestHarness.sh"
guest_begin HostStart

guest_start_store
guest_start_host
guest_configure
mkdir -p "$run/root/home/someone"
echo private >"$run/root/home/someone/probe"
guest_boot
guest_wait "$GUEST_TIMEOUT" unit_is brensvc active || guest_fail "brensvc did not become active"
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" ||
  guest_fail "the host did not get the capabilities"

main=$(guest_prop brensvc MainPID)
# the installer waits before it records, so that it can be watched running;
# after recording it restarts the service
host_console "start --sleep-ms 8000 --restart-service brensvc.service"
installer_unit() {
  unit=$(guest_run systemctl list-units --plain --no-legend --state=running 'brentools-installer-*' |
    awk 'NR == 1 { print $1 }')
  [ -n "$unit" ]
}
guest_wait "$GUEST_TIMEOUT" installer_unit ||
  guest_fail "no brentools-installer-* unit ran: $(host_install_states)"
inst=$(guest_prop "$unit" MainPID)
[ "$inst" != 0 ] || guest_fail "$unit has no main process"
[ "$(guest_run cat "/proc/$inst/comm")" = brentools-insta ] ||
  guest_fail "$unit runs $(guest_run cat "/proc/$inst/comm"), not the installer"
cgroup=$(guest_run cat "/proc/$inst/cgroup")
! grep -q brensvc.service <<<"$cgroup" || guest_fail "the installer runs in the service's cgroup: $cgroup"
grep -q "$unit" <<<"$cgroup" || guest_fail "the installer is not in its unit's cgroup: $cgroup"
# none of the service's sandbox: privileges may be gained, no system call
# filter, /home is there
status=$(guest_run cat "/proc/$inst/status")
grep -qx $'NoNewPrivs:\t0' <<<"$status" || guest_fail "the installer has NoNewPrivs set"
# (nspawn filters the whole container: no more filters than its PID 1 has)
filters() { awk '/^Seccomp_filters:/ { print $2 }'; }
[ "$(filters <<<"$status")" = "$(guest_run cat /proc/1/status | filters)" ] ||
  guest_fail "the installer has system call filters of the service's"
service_run "$inst" cat /home/someone/probe >/dev/null || guest_fail "/home is hidden from the installer"

# the run's summary line, the unit named in the journal (the service names
# it as it asked systemd-run for it), brenctl's view
name=${unit%.service}
guest_wait "$GUEST_TIMEOUT" journal_has "PTUpgradePantrelCheckTask: run ended: trigger host, offered 12.4.7, " ||
  guest_fail "no summary line for the host's run: $(journal_count 'run ended')"
summary=$(guest_run journalctl --no-pager -b -o cat -u brensvc | grep -F "run ended: trigger host,")
grep -q ", outcome launched, " <<<"$summary" || guest_fail "the host's run did not end launched: $summary"
guest_run journalctl --no-pager -b -o cat -u brensvc |
  grep -qE "^ProcMgr: .*/brentools-installer started as unit $name; its end is in that unit's journal$" ||
  guest_fail "the service did not name $name as the installer's: $(guest_run journalctl --no-pager -b -o cat -u brensvc | grep -F 'ProcMgr:')"
brenctl_installer() { guest_run brenctl status | grep '^installer: '; }
brenctl_names_unit() { brenctl_installer | grep -qF "installer: unit $name: "; }
guest_wait "$GUEST_TIMEOUT" brenctl_names_unit ||
  guest_fail "brenctl status does not name $name: $(guest_run brenctl status)"
# (said while the unit still ran, it must say so)
said=$(brenctl_installer)
! unit_is "$unit" active || [ "$said" = "installer: unit $name: running" ] ||
  guest_fail "brenctl status says '$said' while $unit runs"
# nobody is logged in at the guest: the launch went without a session
[ -z "$(guest_run loginctl list-sessions --no-legend)" ] ||
  guest_fail "someone is logged in at the guest: $(guest_run loginctl list-sessions --no-legend)"
journal_has "PTUtil_FindUserToken: Failed to find an active desktop session" ||
  guest_fail "the launch did not find that nobody is logged in"
journal_has "PTUtil_ExecApp: Start process without user token" ||
  guest_fail "the installer was not started without a session"

# the installer restarts the service after recording, and goes on
ended() { [ "$(installer_records)" -ge 1 ] && ! unit_is "$unit" active; }
guest_wait "$GUEST_TIMEOUT" ended || guest_fail "the installer did not finish"
guest_run journalctl --no-pager -o cat -u "$unit" |
  grep -qxF "brentools-installer 12.4.7: systemctl restart brensvc.service: exit 0" ||
  guest_fail "the installer's restart of the service did not go through: $(guest_run journalctl --no-pager -o cat -u "$unit")"
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" 2 ||
  guest_fail "the restarted service did not send its capabilities"
[ "$(guest_prop brensvc MainPID)" != "$main" ] || guest_fail "brensvc is still its old process"
# a collected unit points at its journal; one systemd still holds tells its end
case $(brenctl_installer) in
"installer: unit $name: ended; see journalctl -u $name" | \
  "installer: unit $name: ended: result success, exit status 0") ;;
*) guest_fail "brenctl status says '$(brenctl_installer)' after $unit ended" ;;
esac
record=$(cat "$run/root/var/lib/brentools/installer/installs.log")
grep -q '"version":"12.4.7"' <<<"$record" || guest_fail "the record is not 12.4.7's: $record"
grep -q '"uid":0,' <<<"$record" || guest_fail "the installer did not run as root: $record"
grep -q '"xdg_session_id":null,"xdg_seat":null,' <<<"$record" ||
  guest_fail "the installer ran in a session though nobody is logged in: $record"
guest_run journalctl --no-pager -o cat -u "$unit" | grep -q "brentools-installer 12.4.7: recorded in" ||
  guest_fail "the installer's output is not in its unit's journal"
guest_wait "$GUEST_TIMEOUT" host_saw "hyx.tools.set_install_state 3" ||
  guest_fail "the host did not hear that the installer launched: $(host_install_states)"

# the launched run's folder stays for the rest of this boot
[ -n "$(download_leftovers)" ] || guest_fail "the launched run's folder went before the next boot"
left=$(download_leftovers | grep /brentools-installer$) ||
  guest_fail "the launched installer is not in its run's folder: $(download_leftovers)"
# and another restart, now that the installer is through
guest_run systemctl restart brensvc || guest_fail "systemctl restart brensvc failed"
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" 3 ||
  guest_fail "the restarted service did not send its capabilities"
[ -e "$left" ] || guest_fail "a restart of the service removed the launched run's folder"
guest_run systemctl reboot || guest_fail "systemctl reboot failed"
guest_wait_exit 120 || guest_fail "the guest did not go down after systemctl reboot"
guest_boot
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" 4 ||
  guest_fail "the service did not start after the reboot"
[ -z "$(download_leftovers)" ] || guest_fail "the launched run's folder outlived the reboot: $(download_leftovers)"
echo "a host start: the installer ran as $unit, unsandboxed, through the restart of the service it made; its folder went at the next boot"
