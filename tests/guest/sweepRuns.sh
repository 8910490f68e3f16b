#!/usr/bin/env bash
# Ends what a scenario that was killed (a ctest timeout, a SIGKILL) left
# running and removes its run folder: each process from its pid file, only
# while that pid still names the same program; the guest's PID 1 with its
# whole namespace.  Arguments: run folders, or the folder holding them.
set -uo pipefail

recorded_alive() {
  local file=$1 pid name
  [ -f "$file" ] || return 1
  read -r pid name <"$file" || return 1
  [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$name" &&
    echo "$pid"
}

sweep() {
  local run=$1 f pid
  [ -d "$run" ] || return 0
  # the guest first, so nothing inside holds the host's socket or the store;
  # then whatever else the run recorded
  local others=()
  for f in "$run"/*.pid; do
    f=$(basename "$f" .pid)
    case $f in leader | scenario | nspawn | qemu | '*') ;; *) others+=("$f") ;; esac
  done
  for f in leader scenario nspawn qemu "${others[@]}"; do
    pid=$(recorded_alive "$run/$f.pid") || continue
    echo "sweep: ending $f ($pid) of $(basename "$run")"
    kill -KILL "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  # the overlay lives in the scenario's own mount namespace; should one be
  # visible here after all, its lower layer must not be emptied
  if mountpoint -q "$run/root" 2>/dev/null; then
    umount "$run/root" || { echo "sweep: $run/root stays mounted; $run is left"; return 1; }
  fi
  if [ -f "$run/hostsock.path" ]; then
    local sock
    sock=$(cat "$run/hostsock.path")
    case $sock in */bren-host.*) rm -rf --one-file-system "$sock" ;; esac
  fi
  rm -rf --one-file-system "$run"
}

status=0
for arg in "$@"; do
  if [ -f "$arg/scenario.pid" ] || [ -d "$arg/upper" ]; then
    sweep "$arg" || status=1
  elif [ -d "$arg" ]; then
    for run in "$arg"/*/; do
      [ -d "$run" ] && { sweep "${run%/}" || status=1; }
    done
  fi
done
exit $status
