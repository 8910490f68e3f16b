#!/usr/bin/env bash
# The Windows story (scripts/demoWindows.sh) as a test: its summary line by
# line, status 0, the installer's record of the launch as the Windows
# installer writes it, and nothing of the run left (no process of its own,
# no run folder).
# usage: checkStory.sh LINUX_BUILD WINDOWS_BUILD
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$scratch/story.out
name=Story$$
fail() { echo "FAIL: $*" >&2; echo "---- the story said:" >&2; cat "$out" >&2; exit 1; }

want=(
  "^   another Wine process sees Global\\\\BrenToolsNewVersion set: set$"
  "^   first version check +version status 2 \(newer available\), new-version event set$"
  "^   host start +install states 1 started, 2 downloading, 3 launching; installer ran$"
  "^     \{\"installer\":\"brentools-installer\",\"version\":\"12\.4\.7\",.*\"args\":\[\"/s\",\"/v/qn REBOOT=R\"\],\"pid\":[0-9]+,\"user\":\"[^\"]+\",\"session\":[0-9]+,.*\"exit\":0\}$"
  "^   cancel during the download +install states 1 started, 2 downloading, 4 not launched, 0 idle; toolinstall\.end 0$"
  "^   installer changed after signing +trust refused \(0x80096010 TRUST_E_BAD_DIGEST\), version status 9 \(undetermined\), nothing launched$"
  "^   after: PantrelUpgrade (kept|gone), Powercycle gone$"
  "^   power cycle, host policy enabled +"
  "^   the upgrade launched under Wine$"
)

WIN_STORY_NAME=$name bash "$here/scripts/demoWindows.sh" "$1" "$2" >"$out" 2>&1
status=$?
[ "$status" != 77 ] || { grep '^skipped: ' "$out" | tail -1; exit 77; }
[ "$status" = 0 ] || fail "the story ended with status $status"
for re in "${want[@]}"; do
  grep -qE -- "$re" "$out" || fail "the story did not say: $re"
done
left=$(pgrep -af -- "bren-win-$name-" || true)
[ -z "$left" ] || fail "still running after the story: $left"
ls -d "${TMPDIR:-/tmp}"/bren-win-"$name"-* >/dev/null 2>&1 && fail "the run folder is left"
echo "Windows story: status 0, its lines as expected, nothing left"
