#!/usr/bin/env bash
# The guest label from two clones at once, as two checkouts on one machine
# run it: each clone of this checkout's commit (or --ref) is built in a
# folder of its own below a mktemp -d, then each round starts `ctest -L
# guest` in both at the same time, optionally beside a load on every core
# for the length of the round.  Prints one line per round and side, and
# keeps each side's ctest output in the work folder (printed at the end).
# Not part of ctest: run by hand, as root, under the machine's guest lock
# (flock /tmp/bren-guest.lock bash tests/guest/twoClonesCheck.sh ...).
# Usage: twoClonesCheck.sh [--ref REF] [--rounds N] [--load none|stress|build] [--jobs J]
#   [--keep] [-- extra ctest arguments]
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
ref=HEAD rounds=2 load=none jobs=3 keep=""
while [ $# -gt 0 ]; do
  case $1 in
  --ref) ref=$2; shift 2 ;;
  --rounds) rounds=$2; shift 2 ;;
  --load) load=$2; shift 2 ;;
  --jobs) jobs=$2; shift 2 ;;
  --keep) keep=1; shift ;;
  --) shift; break ;;
  *) echo "usage: $0 [--ref REF] [--rounds N] [--load none|stress|build] [--jobs J] [--keep] [-- ctest args]" >&2; exit 2 ;;
  esac
done
case $load in none | stress | build) ;; *) echo "--load: none, stress or build" >&2; exit 2 ;; esac
[ "$load" != stress ] || command -v stress-ng >/dev/null 2>&1 ||
  { echo "--load stress needs stress-ng (apt-get install stress-ng)" >&2; exit 2; }
commit=$(git -C "$src" rev-parse --verify "$ref^{commit}") || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/bren-two-clones.XXXXXX")
loader=""
# a load on every core for one round, in a process group of its own, which
# alone is ended
start_load() {
  case $load in
  stress) setsid stress-ng --quiet --cpu "$(nproc)" --timeout 3600 >/dev/null 2>&1 & loader=$! ;;
  build)
    setsid bash -c 'cmake -S "$1" -B "$2" -G Ninja -DPT_FUZZ=OFF >/dev/null 2>&1 || exit 1
      while :; do cmake --build "$2" -j "$(nproc)" >/dev/null 2>&1
        cmake --build "$2" --target clean >/dev/null 2>&1; done' load "$work/a" "$work/loadbuild" &
    loader=$!
    ;;
  esac
}
stop_load() {
  [ -n "$loader" ] || return 0
  kill -TERM -- "-$loader" 2>/dev/null
  wait "$loader" 2>/dev/null
  loader=""
}

declare -A side_pid=()
finish() {
  local status=$?
  trap - EXIT INT TERM
  # only what this check started: the ctest of each side, the load
  for pid in "${side_pid[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  stop_load
  for pid in "${side_pid[@]}"; do wait "$pid" 2>/dev/null; done
  if [ -n "$keep" ]; then echo "kept $work"; else rm -rf --one-file-system "$work"; fi
  exit $status
}
trap finish EXIT
trap 'exit 143' INT TERM

echo "two clones of $commit in $work; $rounds rounds, load: $load"
for side in a b; do
  git clone -q --no-hardlinks "$src" "$work/$side" && git -C "$work/$side" checkout -q "$commit" ||
    { echo "cannot clone $src"; exit 1; }
done
# the host side that the guest label runs (the packages are built by its
# own fixture), both clones at once as they would be
build_side() {
  cmake -S "$work/$1" -B "$work/$1/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPT_FUZZ=OFF \
    >"$work/$1.configure.log" 2>&1 &&
    cmake --build "$work/$1/build" -j "$jobs" --target brenhost brenstore brentools-installer \
      >"$work/$1.build.log" 2>&1
}
build_side a & build_a=$!
build_side b & build_b=$!
wait $build_a || { tail -20 "$work/a.build.log" "$work/a.configure.log"; exit 1; }
wait $build_b || { tail -20 "$work/b.build.log" "$work/b.configure.log"; exit 1; }

failed_rounds=0
for round in $(seq "$rounds"); do
  # the first round builds each side's packages; later ones reuse them
  fixture=()
  [ "$round" -eq 1 ] || fixture=(-FS debPackages)
  start_load
  began=$SECONDS
  for side in a b; do
    (cd "$work/$side/build" &&
      ctest -L guest -j "$jobs" --timeout 900 --output-on-failure "${fixture[@]}" "$@") \
      >"$work/$side.round$round.log" 2>&1 &
    side_pid[$side]=$!
  done
  bad=0
  for side in a b; do
    status=0
    wait "${side_pid[$side]}" || status=$?
    unset "side_pid[$side]"
    log=$work/$side.round$round.log
    summary=$(grep -E "tests passed|tests failed" "$log" | tail -1)
    failures=$(sed -n 's/^[[:space:]]*[0-9]* - \([A-Za-z.]*\) (.*/\1/p' "$log" | tr '\n' ' ')
    skipped=$(grep -c '(Skipped)' "$log")
    echo "round $round ($load), clone $side: status $status, $summary${failures:+; failed: $failures}${skipped:+, $skipped skipped}"
    [ "$status" = 0 ] && [ "$skipped" = 0 ] || bad=1
  done
  stop_load
  echo "round $round took $((SECONDS - began)) s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$bad" = 0 ] || failed_rounds=$((failed_rounds + 1))
done
echo "rounds with a failure: $failed_rounds of $rounds"
for f in "$work"/*.round*.log; do
  if grep -qE "Failed|\*\*\*" "$f"; then
    echo "==== $(basename "$f"): what failed (the whole log: --keep)"
    grep -E "^(FAIL|skipped):|\(Failed\)|\(Timeout\)|\*\*\*" "$f" | cut -c1-400
  fi
done
[ "$failed_rounds" = 0 ]
