#!/usr/bin/env bash
# The story of `./scripts/demo guest` (demoStory.sh, without the demo's
# setup and build steps), run in the prepared guest root, one case each:
#   Launched       the whole story: its summary line by line, status 0
#   UnsignedStore  the store's installer replaced by the same one unsigned
#                  (its digest published anew): the host's start is refused,
#                  the story stops there with status 1 and never says the
#                  upgrade launched
#   Interrupted    the TERM that the demo passes on from Ctrl-C, in the
#                  middle of the story: status 143, no failure's report
# Each time nothing of the run is left: no process it started, no mount, no
# run folder.  The story's run gets an id of this check's own, and only what
# carries it or was recorded as started by it is looked at: another
# checkout may run the same story at the same time.
# Takes the guest harness's environment.
set -uo pipefail
case=$1
here=$(cd "$(dirname "$0")" && pwd)
name=Demo$case
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$scratch/story.out
export GUEST_RUN_ID GUEST_PID_LOG=$scratch/started
GUEST_RUN_ID=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
run=$GUEST_RUNS/$name-$GUEST_RUN_ID

fail() { echo "FAIL: $*" >&2; echo "---- the story said:" >&2; cat "$out" >&2; exit 1; }

# a brenstore that publishes as the real one does, then puts the installer
# as it came, unsigned, in the signed one's place
cat >"$scratch/brenstore" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
"$REAL_BRENSTORE" "$@"
while [ $# -gt 1 ]; do
  case $1 in --store) store=$2 ;; --installer) installer=$2 ;; esac
  shift
done
leaf=$store/brennic/apps/brentools/windows32/12.4.7
cp "$installer" "$leaf/brentools-installer"
digest=$(sha256sum "$leaf/brentools-installer" | cut -d' ' -f1)
sed -i -E "s/\"sha-256\": *\"[0-9a-f]{64}\"/\"sha-256\": \"$digest\"/" "$leaf/metadata.json"
EOF
chmod +x "$scratch/brenstore"

# summary lines (regular expressions) and what must not be said
declare -a want=() unwanted=()
want_status=0
case $case in
Launched)
  want=(
    "^   first version check +version status 2 \(newer available\), new-version event set$"
    "^   host start +install states 1 started, 2 downloading, 3 launching; installer ran$"
    "^   cancel during the download +install states 1 started, 2 downloading, 4 not launched, 0 idle; toolinstall\.end 0$"
    "^   installer changed after signing +trust refused \(0x80096010 TRUST_E_BAD_DIGEST\), version status 9 \(undetermined\), nothing launched$"
    "^   power cycle, host policy enabled +rebooted \(status 133\); install states 1 started, 2 downloading, 3 launching; installer ran$"
    "^   installer runs recorded: 2$"
    "^   the upgrade launched in the guest$"
  )
  ;;
UnsignedStore)
  export REAL_BRENSTORE=$GUEST_BRENSTORE GUEST_BRENSTORE=$scratch/brenstore
  want_status=1
  want=(
    "^demo: the host's start did not launch the installer: run ended: trigger host, .*, outcome trust-failed, "
    "^   first version check +version status 2 \(newer available\), new-version event set$"
    "^   installer runs recorded: 0$"
    "^   the upgrade did not launch in the guest$"
    "^---- $name failed; what the guest and the host said:$"
  )
  unwanted=("^   host start " "upgrade launched")
  ;;
Interrupted)
  want_status=143
  want=("^== A slowed-down store")
  unwanted=("^== Summary" "failed; what the guest and the host said")
  ;;
*) echo "FAULT: no case $case"; exit 1 ;;
esac

bash "$here/demoStory.sh" "$name" >"$out" 2>&1 &
story=$!
if [ "$case" = Interrupted ]; then
  for _ in $(seq 600); do
    grep -q "^== A slowed-down store" "$out" && break
    kill -0 "$story" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$story" 2>/dev/null
fi
status=0
wait "$story" || status=$?
[ "$status" != 77 ] || { grep '^skipped: ' "$out" | tail -1; exit 77; }

[ "$status" = "$want_status" ] || fail "the story ended with status $status, expected $want_status"
for re in "${want[@]}"; do
  grep -qE -- "$re" "$out" || fail "the story did not say: $re"
done
for re in "${unwanted[@]}"; do
  ! grep -qE -- "$re" "$out" || fail "the story said: $(grep -E -- "$re" "$out" | head -1)"
done

# nothing of the run is left: each process it started (the same pid with
# the same start time), and anything else that names the run's id (its
# machine, its folders); pgrep leaves itself out
[ -s "$GUEST_PID_LOG" ] || fail "the story recorded no process that it started"
source "$here/guestHarness.sh" # process_start
set +e
left=""
while read -r pid started program; do
  [ -n "$started" ] && [ "$(process_start "$pid")" = "$started" ] && left+="$pid $program; "
done <"$GUEST_PID_LOG"
left+=$(pgrep -af -- "$GUEST_RUN_ID" || true)
[ -z "$left" ] || fail "still running after the story: $left"
! grep -qF "$GUEST_RUN_ID" /proc/mounts || fail "still mounted: $(grep -F "$GUEST_RUN_ID" /proc/mounts)"
[ ! -e "$run" ] || fail "the run folder $run is left"
echo "demo story, $case: status $status, its lines as expected, nothing left"
