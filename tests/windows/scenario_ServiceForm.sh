#!/usr/bin/env bash
# brensvc.exe as a Windows service under Wine's service manager: created
# with `sc create` (its command line with --service), started with `net
# start` (which returns once the service reports running, after its plug-in
# loaded and the host answered), a host start that launches the installer
# from the service, an edit of the configuration that its watch reloads
# (policy=off: capabilities 34=0), and `net stop`, which reaches the control handler's
# SERVICE_CONTROL_STOP: the plug-in switches off (capabilities 34=0) and the
# service reports stopped.  Wine ends its services with the last user
# process of the prefix, so one is kept alive meanwhile.
source "$(dirname "$0")/wineHarness.sh"
win_begin ServiceForm

guest_start_store
win_config
# A service gets the system's environment, not ours: it keeps to its
# default folders (%ProgramData%\Brennic\Tools), and so does the installer
# it starts.  The shortened first check goes into this prefix's system
# environment (Wine's service manager ignores a service's own Environment
# value), read when the prefix starts.
wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
  /v BRENTOOLS_TEST_FIRST_CHECK_MS /d 1500 /f >/dev/null 2>&1 || win_fail "cannot set the system environment"
win_power_cycle
wine "$WIN_BIN/eventProbe.exe" --hold 600 >/dev/null 2>&1 &
win_pids+=($!)
win_start_host

bin="$(win_path "$app/brensvc.exe") --service --debug --plugins $(win_path "$run/plugins") --config $(win_path "$run/tools.conf") --host-port \\\\.\\COM5"
wine sc create brensvc binPath= "$bin" >"$run/sc-create.out" 2>&1 ||
  win_fail "sc create failed: $(cat "$run/sc-create.out")"
wine net start brensvc >"$run/net-start.out" 2>&1 ||
  win_fail "net start failed: $(tr -d '\r' <"$run/net-start.out")"
wine sc query brensvc | tr -d '\r' >"$run/sc-query.out"
grep -qE 'STATE +: 4 +RUNNING' "$run/sc-query.out" || win_fail "not running after net start: $(cat "$run/sc-query.out")"

win_wait_for 'hyx.tools.set_version_status 2' || win_fail "no first version check from the service"
wine "$WIN_BIN/eventProbe.exe" 'Global\BrenToolsNewVersion' >"$run/probe.out" 2>&1 ||
  win_fail "another process does not see the new-version event set: $(tr -d '\r' <"$run/probe.out")"
# where the service's %ProgramData% is (under Wine not the one a user
# program sees)
status_file() { find "$WINEPREFIX/drive_c" -path '*/Brennic/Tools/Run/status' -size +0 2>/dev/null | head -1; }
guest_wait "$WIN_TIMEOUT" bash -c "[ -n \"\$(find '$WINEPREFIX/drive_c' -path '*/Brennic/Tools/Run/status' -size +0)\" ]" ||
  win_fail "the service wrote no status"
folder=$(dirname "$(dirname "$(status_file)")")
records=$folder/installer/installs.log

win_host start
win_wait_for 'hyx.tools.set_install_state 3' || win_fail "no install state 3 from the service"
guest_wait "$WIN_TIMEOUT" test -s "$records" || win_fail "the installer recorded nothing"
record=$(tail -1 "$records")
grep -qE '"version":"12\.4\.7".*"session":[0-9]+' <<<"$record" || win_fail "the installer's record: $record"

# the configuration's watch: an edit in place (as Notepad saves) reloads
# it, and policy=off switches the plug-in off
python3 - "$run/tools.conf" <<'PY'
import re, sys
with open(sys.argv[1], "r+") as f:
    text = re.sub(r"(?m)^#?policy=.*$", "policy=off", f.read())
    f.seek(0); f.write(text); f.truncate()
PY
win_wait_for 'tools.capability.features 34=0' 15 || win_fail "the edited configuration was not reloaded"

wine net stop brensvc >"$run/net-stop.out" 2>&1 ||
  win_fail "net stop failed: $(tr -d '\r' <"$run/net-stop.out")"
guest_wait 15 bash -c "[ \$(grep -c 'tools.capability.features 34=0' '$transcript') -ge 2 ]" ||
  win_fail "the stop did not switch the plug-in off"
guest_wait 15 bash -c "wine sc query brensvc | tr -d '\r' | grep -qE 'STATE +: 1 +STOPPED'" ||
  win_fail "not stopped after net stop: $(wine sc query brensvc | tr -d '\r')"
[ "$(tr -d '\r\n' <"$folder/Run/status")" = stopped ] ||
  win_fail "the status after the stop: $(cat "$folder/Run/status")"
wine sc delete brensvc >/dev/null 2>&1 || true
echo "ServiceForm: its folder ${folder#"$WINEPREFIX/"}; net start to running, the installer launched from the service (its record: session $(grep -oE '"session":[0-9]+' <<<"$record" | cut -d: -f2)), the edited configuration reloaded, net stop to stopped"
