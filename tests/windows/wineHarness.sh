# The Windows harness, sourced by the Windows story (scripts/demoWindows.sh)
# and the Wine scenarios: brensvc.exe of the Windows tree with the genuine
# pantrelUpgrade.dll under Wine (32-bit), in a Wine prefix of the run's own;
# brenhost --chardev on the Linux side, joined to the prefix's COM5 by socat
# (the chardev's server socket, and a pty that Wine's dosdevices/com5 links
# to); the store is nginx on a loopback port, as the guest harness starts it.
#
# The prefix is a copy of the cached template (winePrefix.sh, which the
# Windows tests share).  Each run has a folder of its own, removed at the
# end, and ends only what it started: its own processes and its own
# prefix's wineserver.
#
# Expected in the environment (the CMake registration sets them, the demo
# too):
#   WIN_BIN         the Windows tree's bin folder (brensvc.exe,
#                   brentools.dll, pantrelUpgrade.dll, brentools-installer.exe)
#   WIN_DLL_PATH    folders of the DLLs they import (the cross-built
#                   libraries, the compiler's), ':'-separated
#   GUEST_BRENHOST, GUEST_BRENSTORE  the Linux host side
# GUEST_INSTALLER is set here to the Windows installer.
set -euo pipefail

WIN_TIMEOUT=${WIN_TIMEOUT:-60}
GUEST_RUNS=${GUEST_RUNS:-${TMPDIR:-/tmp}}
source "$(dirname "${BASH_SOURCE[0]}")/../guest/guestHarness.sh"
source "$(dirname "${BASH_SOURCE[0]}")/winePrefix.sh"

win_skip() { echo "skipped: $*"; exit 77; }
win_fail() { echo "FAIL: $*" >&2; exit 1; }

win_require() {
  command -v wine >/dev/null 2>&1 || win_skip "wine is not installed (scripts/setup-deps installs it)"
  command -v socat >/dev/null 2>&1 || win_skip "socat is not installed (scripts/setup-deps installs it)"
  command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] ||
    win_skip "nginx is not installed (scripts/setup-deps installs it)"
  [ -f "$WIN_BIN/brensvc.exe" ] || win_fail "no brensvc.exe in $WIN_BIN (the Windows tree builds it)"
}

# the Windows form of a Linux path in the run's prefix (Z: is /)
win_path() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }

# win_begin NAME: the run folder, its prefix, the trap
win_begin() {
  win_require
  WIN_NAME=$1
  run=$(mktemp -d "$GUEST_RUNS/bren-win-$WIN_NAME-XXXXXX")
  mkdir -p "$run"/{store,nginx/temp,keys,state,runtime,plugins}
  win_pids=()
  trap win_end EXIT
  trap 'exit 143' TERM INT HUP
  wine_prefix_copy "$run/prefix" || exit 1
  export WINEPREFIX=$run/prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
  local dirs=() d
  IFS=: read -ra dirs <<<"$WIN_DLL_PATH"
  WINEPATH=""
  for d in "${dirs[@]}"; do WINEPATH+="${WINEPATH:+;}$(win_path "$d")"; done
  export WINEPATH
  # the service's roots, as Windows paths; the store's installer is the
  # Windows one
  export BRENTOOLS_STATE_ROOT BRENTOOLS_RUNTIME_ROOT
  BRENTOOLS_STATE_ROOT=$(win_path "$run/state")
  BRENTOOLS_RUNTIME_ROOT=$(win_path "$run/runtime")
  GUEST_INSTALLER=$WIN_BIN/brentools-installer.exe
  # the programs installed as on Windows: one folder with every DLL they
  # import (the service manager starts a service with no WINEPATH)
  mkdir -p "$run/app"
  cp "$WIN_BIN"/*.exe "$WIN_BIN/brentools.dll" "$run/app/"
  for d in "${dirs[@]}"; do
    find "$d" -maxdepth 1 -name '*.dll' -exec cp {} "$run/app/" \;
  done
  cp "$WIN_BIN/pantrelUpgrade.dll" "$run/plugins/"
  app=$run/app
  records=$run/state/installer/installs.log
  host_runs=0
  win_start_server
}

# The prefix's wineserver, started by us so that what it says goes to a
# file of the run's (not into the log of whichever Wine program came
# first); it ends by itself after the last Wine process of the prefix.
win_start_server() {
  wineserver 2>>"$run/wineserver.log"
}
# A power cycle: every Wine process of the prefix has ended; the server
# ends too and writes the registry out (volatile keys are not written), then
# a new one starts.
win_power_cycle() {
  wineserver -w
  win_start_server
}

win_end() {
  local status=$?
  set +e
  win_stop_service
  win_stop_host
  [ -z "${nginx_pid:-}" ] || { kill -QUIT "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; }
  local pid
  for pid in "${win_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  # the prefix's own wineserver and every Wine process of it
  [ ! -d "${WINEPREFIX:-/nonexistent}" ] || wineserver -k 2>/dev/null
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ "$status" -ne 143 ] && [ -n "${run:-}" ]; then
    win_diagnose
  fi
  if [ -n "${WIN_KEEP_RUN:-}" ]; then echo "kept $run" >&2; else rm -rf "${run:?}"; fi
  exit "$status"
}

win_diagnose() {
  {
    echo "---- $WIN_NAME failed; what the service and the host said:"
    [ -f "$run/service.log" ] && tail -40 "$run/service.log"
    [ -n "${console:-}" ] && [ -f "$console" ] && { echo "---- host"; tail -30 "$console"; }
    [ -f "$run/socat.out" ] && { echo "---- socat"; tail -5 "$run/socat.out"; }
  } >&2
}

# The host: socat in QEMU's place (the chardev's server socket; once
# brenhost is on it, a pty linked as the prefix's COM5), then brenhost on
# it, reading its console from a FIFO on fd 3.  Extra brenhost options go
# through.  Each start has a transcript and a console file of its own.
win_start_host() {
  host_runs=$((host_runs + 1))
  transcript=$run/transcript-$host_runs.jsonl
  console=$run/host-$host_runs.log
  : >"$transcript"
  rm -f "$run/chardev.sock" "$run/host.in" "$WINEPREFIX/dosdevices/com5"
  socat UNIX-LISTEN:"$run/chardev.sock" PTY,link="$WINEPREFIX/dosdevices/com5",rawer \
    >>"$run/socat.out" 2>&1 &
  socat_pid=$!
  guest_wait "$WIN_TIMEOUT" test -S "$run/chardev.sock" || win_fail "socat did not listen"
  mkfifo "$run/host.in"
  "$GUEST_BRENHOST" --chardev "$run/chardev.sock" --transcript "$transcript" \
    --store-port 0 --pantrel on "$@" <"$run/host.in" >"$console" 2>&1 &
  host_pid=$!
  exec 3>"$run/host.in"
  guest_wait "$WIN_TIMEOUT" test -L "$WINEPREFIX/dosdevices/com5" ||
    win_fail "socat made no pty for COM5: $(cat "$run/socat.out")"
}
win_host() { echo "$*" >&3; }
win_stop_host() {
  if [ -n "${host_pid:-}" ]; then
    echo quit >&3 2>/dev/null || true
    exec 3>&-
    wait "$host_pid" 2>/dev/null || true
    host_pid=""
  fi
  if [ -n "${socat_pid:-}" ]; then
    kill "$socat_pid" 2>/dev/null || true
    wait "$socat_pid" 2>/dev/null || true
    socat_pid=""
  fi
}

# The service's configuration: the store and the signing certificate (a
# Windows path with '/', which a key file keeps as it is).
win_config() {
  sed -e "s|^#\?pantrel-url=.*|pantrel-url=$store_url|" \
      -e "s|^#\?trust-anchors=.*|trust-anchors=Z:$(realpath "$run/keys/signing.crt")|" \
      "$(dirname "${BASH_SOURCE[0]}")/../../examples/tools.conf" >"$run/tools.conf"
  grep -q '^pantrel-url=' "$run/tools.conf" || win_fail "examples/tools.conf has no pantrel-url line"
}

# brensvc.exe in the console form, its log appended to service.log; the
# first check shortened as in the Linux tests
win_start_service() {
  BRENTOOLS_TEST_FIRST_CHECK_MS=${BRENTOOLS_TEST_FIRST_CHECK_MS:-1500} \
    wine "$WIN_BIN/brensvc.exe" --debug --plugins "$(win_path "$run/plugins")" \
    --config "$(win_path "$run/tools.conf")" --host-port '\\.\COM5' "$@" \
    >>"$run/service.out" 2>>"$run/service.log" &
  svc_pid=$!
}
# Ctrl-C, as a person at its console: Wine hands SIGINT to the program as
# CTRL_C_EVENT; the service's status is returned
win_stop_service() {
  local status=0
  if [ -n "${svc_pid:-}" ]; then
    kill -INT "$svc_pid" 2>/dev/null || true
    wait "$svc_pid" 2>/dev/null || status=$?
    svc_pid=""
  fi
  return $status
}

# waits up to $2 seconds for the regular expression $1 in file $3 (the
# transcript by default), from line $4 on (default 1)
win_wait_for() {
  local pattern=$1 secs=${2:-$WIN_TIMEOUT} file=${3:-$transcript} from=${4:-1}
  local deadline=$((SECONDS + secs))
  while [ $SECONDS -lt $deadline ]; do
    tail -n +"$from" "$file" 2>/dev/null | grep -qE -- "$pattern" && return 0
    sleep 0.1
  done
  echo "gave up waiting for: $pattern" >&2
  return 1
}
win_count() { grep -cE -- "$1" "${2:-$transcript}" 2>/dev/null || true; }
