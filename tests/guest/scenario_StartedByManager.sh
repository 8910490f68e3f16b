#!/usr/bin/env bash
# Started by the manager: brensvc is a Type=notify unit of the guest's own
# systemd, "activating" until the service says READY=1 (here: while no host
# answers, with a host wait long enough to see it) and "active" only after
# the host answered; the unit's sandbox is really applied to the service's
# process.
source "$(dirname "$0")/guestHarness.sh"
guest_begin StartedByManager

guest_start_store
# no host yet: the service keeps retrying and stays short of READY=1
# (the first check soon after the start, to read the status line it leaves)
GUEST_SERVICE_ARGS="--host-wait 120" guest_configure "Environment=BRENTOOLS_TEST_FIRST_CHECK_MS=500"
mkdir -p "$run/root/home/someone"
echo private >"$run/root/home/someone/probe"
guest_boot

guest_wait "$GUEST_TIMEOUT" unit_is brensvc activating ||
  guest_fail "brensvc is $(guest_run systemctl is-active brensvc) before any host answered, expected activating"
main=$(guest_prop brensvc MainPID)
[ "$main" != 0 ] || guest_fail "brensvc has no main process while activating"

guest_start_host
guest_wait "$GUEST_TIMEOUT" unit_is brensvc active ||
  guest_fail "brensvc is $(guest_run systemctl is-active brensvc) after the host came, expected active"
host_saw "brencheck.host_version" || guest_fail "the service is active, but never asked the host who it is"
guest_wait "$GUEST_TIMEOUT" host_saw 'tools.capability.features 34=1' ||
  guest_fail "the host did not get the plug-in's capability"
[ "$(guest_prop brensvc MainPID)" = "$main" ] || guest_fail "brensvc was restarted on its way to active"
[ "$(guest_prop brensvc NRestarts)" = 0 ] || guest_fail "brensvc restarted $(guest_prop brensvc NRestarts) times"
guest_booted || guest_fail "the boot did not finish: $(guest_run systemctl is-system-running)"

# the status line systemd shows for the service tells of its first check
guest_wait "$GUEST_TIMEOUT" journal_has "PTUpgradePantrelCheckTask: run ended: " ||
  guest_fail "the service made no first check"
summary=$(guest_run journalctl --no-pager -b -o cat -u brensvc | grep -F "PTUpgradePantrelCheckTask: run ended: " | head -n 1)
installed=$(sed -n 's/.*, installed \([^,]*\), .*/\1/p' <<<"$summary")
[ -n "$installed" ] || guest_fail "no installed version in the summary line: $summary"
status_text() { guest_prop brensvc StatusText; }
status_after_check() { [[ $(status_text) == "idle; last check "* ]]; }
guest_wait "$GUEST_TIMEOUT" status_after_check ||
  guest_fail "brensvc's status line is '$(status_text)' after its first check"
# (and why it waits: the policy, the feature, the store, the next check)
re="^idle; last check [0-2][0-9]:[0-5][0-9]:[0-6][0-9]: store 12\.4\.7, installed ${installed//./\\.}, version status [0-9]+ \([a-z ]+\); policy manual: waits for a host start; feature on; host's store on; next check [0-9: -]+$"
[[ $(status_text) =~ $re ]] || guest_fail "brensvc's status line is '$(status_text)', expected it to match $re"

# the sandbox, seen from the service's own process: no privileges to gain,
# a system call filter, the bounding set of the unit, and /home hidden
status=$(guest_run cat "/proc/$main/status")
grep -qx $'NoNewPrivs:\t1' <<<"$status" || guest_fail "NoNewPrivs is not set for the service: $(grep NoNewPrivs <<<"$status")"
# (nspawn filters the whole container: the unit's come on top of its PID 1's)
filters() { awk '/^Seccomp_filters:/ { print $2 }'; }
[ "$(filters <<<"$status")" -gt "$(guest_run cat /proc/1/status | filters)" ] ||
  guest_fail "the service has no system call filter of its own: $(grep Seccomp <<<"$status")"
bnd=$(awk '/^CapBnd:/ { print $2 }' <<<"$status")
# CAP_CHOWN 0, DAC_OVERRIDE 1, DAC_READ_SEARCH 2, FOWNER 3, FSETID 4, SYS_MODULE 16,
# SETFCAP 31; within what the container itself has (nspawn withholds SYS_MODULE)
pid1=$(guest_run awk '/^CapBnd:/ { print $2 }' /proc/1/status)
want=$(printf %016x $((0x8001001f & 0x$pid1)))
[ "$bnd" = "$want" ] || guest_fail "the service's bounding set is $bnd, expected $want"
service_run "$main" cat /home/someone/probe >/dev/null 2>&1 &&
  guest_fail "/home is visible from inside the service"
service_run "$main" test -e /etc/brentools/tools.conf ||
  guest_fail "the service's own mount namespace was not entered"

guest_run cat /home/someone/probe >/dev/null || guest_fail "/home is not visible to the guest itself"
echo "started by the manager: activating until the host answered, then active; sandbox applied; status: $(status_text)"
