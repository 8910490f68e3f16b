#!/usr/bin/env bash
# The watchdog: a real systemd gets the service's keep-alives; with the main
# loop stopped (SIGSTOP) it kills the service after WatchdogSec (shortened
# by a drop-in) and restarts it, and the host gets the capabilities again.
source "$(dirname "$0")/guestHarness.sh"
guest_begin Watchdog

guest_start_store
guest_start_host
guest_configure "WatchdogSec=3"
guest_boot
guest_wait "$GUEST_TIMEOUT" unit_is brensvc active || guest_fail "brensvc did not become active"
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" ||
  guest_fail "the host did not get the capabilities"
[ "$(guest_prop brensvc WatchdogUSec)" = 3s ] || guest_fail "the drop-in's WatchdogSec did not apply"

# the manager hears keep-alives: its watchdog stamp moves on, and the
# service outlives several watchdog periods
stamp() { guest_prop brensvc WatchdogTimestampMonotonic; }
first=$(stamp)
moved() { [ "$(stamp)" != "$first" ]; }
guest_wait "$GUEST_TIMEOUT" moved || guest_fail "systemd got no WATCHDOG=1 from the service"
active_since=$(guest_prop brensvc ActiveEnterTimestampMonotonic)
# a keep-alive heard more than two watchdog periods after the start
outlived() { [ $(($(stamp) - active_since)) -gt 6000000 ]; }
guest_wait "$GUEST_TIMEOUT" outlived || guest_fail "the keep-alives stopped: $(guest_run systemctl status --no-pager brensvc)"
[ "$(guest_prop brensvc NRestarts)" = 0 ] || guest_fail "brensvc was restarted while it sent keep-alives"

main=$(guest_prop brensvc MainPID)
kill -STOP "$(guest_host_pid "$main")" || guest_fail "cannot stop the service's process"
restarted() { [ "$(guest_prop brensvc NRestarts)" -ge 1 ] && unit_is brensvc active; }
guest_wait "$GUEST_TIMEOUT" restarted ||
  guest_fail "the stopped service was not restarted: $(guest_run systemctl status --no-pager brensvc)"
[ "$(guest_prop brensvc MainPID)" != "$main" ] || guest_fail "the restarted service has the old pid"
# the manager's own line may reach the journal after the restart
guest_wait "$GUEST_TIMEOUT" journal_has "brensvc.service: Watchdog timeout (limit 3s)!" ||
  guest_fail "the journal does not say that the watchdog fired"
guest_wait "$GUEST_TIMEOUT" host_saw "tools.capability.features 34=1" 2 ||
  guest_fail "the host did not get the capabilities again after the restart"
echo "the watchdog: keep-alives heard, the stopped loop killed and restarted, capabilities sent again"
