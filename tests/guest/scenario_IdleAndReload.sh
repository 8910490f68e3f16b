#!/usr/bin/env bash
# Why nothing happens, and a reload of a broken file, as an administrator
# meets them in the packaged guest: systemctl status names the plug-in that
# did not load and why (no host answered), brenctl status says the same; with
# the host the status names the policy, the feature, the host's store and the
# next check; "systemctl reload" of a file with mistakes fails, names each
# mistake with its line and keeps the settings in use; mended, it reloads.
# The journal's lines carry no empty line after each (journalctl -o cat).
source "$(dirname "$0")/guestHarness.sh"
guest_begin IdleAndReload

guest_start_store
# no host at first, and a short host wait: the plug-ins load without one
GUEST_SERVICE_ARGS="--host-wait 1" guest_configure
guest_boot
guest_wait "$GUEST_TIMEOUT" unit_is brensvc active ||
  guest_fail "brensvc is $(guest_run systemctl is-active brensvc) after its host wait"

status_text() { guest_prop brensvc StatusText; }
declined="upgrade plug-in not loaded: not in a virtual machine: no host had answered when the plug-ins loaded (it loads at the next start of the service once a host answers)"
want="idle; no check yet; $declined; policy manual: waits for a host start; feature off; host's store unknown; next check none"
status_is() { [ "$(status_text)" = "$1" ]; }
guest_wait "$GUEST_TIMEOUT" status_is "$want" ||
  guest_fail "brensvc's status is '$(status_text)', expected '$want'"
guest_run systemctl status --no-pager brensvc | grep -qF "Status: \"$want\"" ||
  guest_fail "systemctl status does not show why: $(guest_run systemctl status --no-pager brensvc | head -n 8)"
said=$(guest_run brenctl status)
grep -qxF "upgrade plug-in: not loaded: ${declined#upgrade plug-in not loaded: }" <<<"$said" ||
  guest_fail "brenctl status does not say why the plug-in is not loaded: $said"
guest_run brenctl status --json | head -n 1 | grep -qF '"upgrade-plugin":{"loaded":false,' ||
  guest_fail "brenctl status --json does not say the plug-in is not loaded: $(guest_run brenctl status --json | head -n 1)"
# the plug-in's own line stays at the info level; the service warns
journal_has "plugins: /usr/lib/" || guest_fail "the service did not log its plug-ins"
guest_run journalctl --no-pager -b -u brensvc -p warning -o cat |
  grep -qF "libpantrelUpgrade.so declined to load: not in a virtual machine" ||
  guest_fail "no warning says why the plug-in did not load"

# the host comes, the service starts again: the plug-in loads, the feature
# is on and the first check is due
guest_start_host
guest_run systemctl restart brensvc || guest_fail "brensvc did not restart"
on_re="^idle; no check yet; policy manual: waits for a host start; feature on; host's store on; next check [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$"
status_on() { [[ $(status_text) =~ $on_re ]]; }
guest_wait "$GUEST_TIMEOUT" status_on ||
  guest_fail "brensvc's status is '$(status_text)' with the host, expected it to match $on_re"
guest_run brenctl status | grep -q '^next check: 20[0-9-]* [0-9:]*' ||
  guest_fail "brenctl status names no next check: $(guest_run brenctl status)"

# a file with mistakes: the reload fails before the signal and keeps the
# settings in use; each mistake has its line
conf=$run/root/etc/brentools/tools.conf
cp "$conf" "$run/tools.conf.good"
sed -i 's/^policy=.*/policy=always/; s/^poll-interval=.*/poll-interval=60/' "$conf"
printf '\n[pantrelupgarde]\npolicy=off\n' >>"$conf"
policy_line=$(grep -n '^policy=always' "$conf" | cut -d: -f1)
guest_run systemctl reload brensvc 2>/dev/null &&
  guest_fail "systemctl reload of a file with mistakes succeeded"
checked=$(guest_run brensvc --check-config; true)
grep -qxF "/etc/brentools/tools.conf:$policy_line: [pantrelupgrade] policy=always: not off, manual or powercycle; the default manual is used" <<<"$checked" ||
  guest_fail "brensvc --check-config does not name the policy: $checked"
grep -qF "[pantrelupgarde]: unknown section (did you mean [pantrelupgrade]?)" <<<"$checked" ||
  guest_fail "brensvc --check-config does not name the misspelt section: $checked"
guest_run journalctl --no-pager -b -u brensvc -o cat | grep -qF "poll-interval=60: out of range" ||
  guest_fail "the failed reload's journal does not name poll-interval=60"
guest_wait "$GUEST_TIMEOUT" journal_has "tools.conf not loaded: 3 mistakes; keeping the previous configuration" ||
  guest_fail "the service did not keep its configuration (the file watch saw the change too)"
journal_has "config: reloaded /etc/brentools/tools.conf" &&
  guest_fail "the service loaded a file with mistakes"
[[ $(status_text) =~ $on_re ]] || guest_fail "the settings in use changed: '$(status_text)'"
[ "$(guest_run systemctl is-active brensvc)" = active ] || guest_fail "brensvc is not active after the failed reload"

# mended (the policy off now): the reload succeeds and the status follows
cp "$run/tools.conf.good" "$conf"
sed -i 's/^policy=.*/policy=off/' "$conf"
guest_run brensvc --check-config >/dev/null || guest_fail "the mended file still has mistakes"
guest_run systemctl reload brensvc || guest_fail "systemctl reload of the mended file failed"
off="idle; no check yet; policy off: never checks or upgrades; feature off; host's store on; next check none"
guest_wait "$GUEST_TIMEOUT" status_is "$off" ||
  guest_fail "brensvc's status is '$(status_text)' after the reload, expected '$off'"
journal_has "config: reloaded /etc/brentools/tools.conf" || guest_fail "the mended file was not loaded"

# the journal keeps each line without a final newline: no empty line
empty=$(guest_run journalctl --no-pager -b -u brensvc -o cat | grep -c '^$' || true)
[ "$empty" = 0 ] || guest_fail "journalctl -o cat shows $empty empty lines among the service's"
newline=$(guest_run journalctl --no-pager -b -u brensvc -o json --output-fields=MESSAGE | grep -c '\\n"' || true)
[ "$newline" = 0 ] || guest_fail "$newline journal messages end in a newline"
echo "idle and reload: the status said why (no host, then policy and store), a broken reload failed and kept the settings, the mended one loaded"
