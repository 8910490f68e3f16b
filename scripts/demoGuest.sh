#!/usr/bin/env bash
# `./scripts/demo guest`, after scripts/demo has installed the dependencies
# and built the host side into BUILD ($1): the project's Debian packages,
# the cached guest image (shared with the tests), a root made of both, then
# the story told in that root booted (tests/guest/demoStory.sh).
# Everything lives in a folder of its own, removed at the end (DEMO_KEEP
# keeps it); Ctrl-C halts the guest and ends the host and the store first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1

source "$here/tests/guest/guestHarness.sh"
if ! why=$( (guest_can_boot) ); then
  echo "demo: the guest cannot boot here: ${why#skipped: }" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pantrel-demo-guest-XXXXXX")
story_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  # the story halts its guest and ends what it started before it ends
  if [ -n "$story_pid" ]; then
    kill -TERM "$story_pid" 2>/dev/null || true
    wait "$story_pid" 2>/dev/null || true
  fi
  if [ -n "${DEMO_KEEP:-}" ]; then
    echo "demo: kept $work" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM HUP

# a step of the preparation: its output in the work folder, shown on failure;
# 77 (what the tests skip with) names what this machine lacks
prepare() {
  local what=$1 log=$work/$2.log status=0
  shift 2
  echo "demo: $what" >&2
  "$@" >"$log" 2>&1 || status=$?
  case $status in
  0) ;;
  77) echo "demo: the guest cannot be made here: $(sed -n 's/^skipped: //p' "$log" | tail -1)" >&2; exit 1 ;;
  *) tail -20 "$log" >&2; echo "demo: $what failed" >&2; exit 1 ;;
  esac
}
prepare "building the project's Debian packages (about a minute)" packages \
  bash "$here/tests/install/buildPackages.sh" "$here" "$work/packages"
prepare "making the guest's root: the cached Debian image (built by mmdebstrap on the first run) with brentools installed by dpkg" root \
  bash "$here/tests/guest/prepareRoot.sh" "$here/tests/guest/buildImage.sh" "$work/packages" \
  "$work/root" "$work/runs"

# the story runs in a process group of its own (its deadline's), which the
# terminal's Ctrl-C does not reach: it is passed on as the TERM the story
# tears its guest down on
GUEST_ROOT=$work/root GUEST_RUNS=$work/runs GUEST_BRENHOST=$build/tools/brenhost/brenhost \
  GUEST_BRENSTORE=$build/tools/brenstore/brenstore \
  GUEST_INSTALLER=$build/examples/installer/brentools-installer \
  GUEST_KEEP_RUN=${DEMO_KEEP:+1} bash "$here/tests/guest/demoStory.sh" &
story_pid=$!
interrupted=""
trap 'interrupted=130; kill -TERM "$story_pid" 2>/dev/null || true' INT
trap 'interrupted=143; kill -TERM "$story_pid" 2>/dev/null || true' TERM HUP
status=0
wait "$story_pid" || status=$?
# a trapped signal ends the wait early: wait for the story's own end
while kill -0 "$story_pid" 2>/dev/null; do
  status=0
  wait "$story_pid" || status=$?
done
story_pid=""
if [ -n "$interrupted" ]; then
  echo "demo: interrupted; the guest is halted" >&2
  exit "$interrupted"
fi
exit "$status"
