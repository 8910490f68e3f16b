# The guest harness, sourced by each scenario: boots the prepared guest root
# (the cached image with this run's packages installed) with systemd as
# PID 1 under systemd-nspawn, with brenhost and an nginx store outside it,
# and runs commands inside as a person at its shell would.
#
# Each scenario boots an overlay of its own over the prepared root, so the
# root is shared and never written.  The scenario runs in a mount namespace
# of its own: the overlay goes with the namespace even when the scenario is
# killed.  Everything a run makes is named by its run id (random, unless
# GUEST_RUN_ID gives it): its run folder, the guest's machine name, its
# socket folder, so that two checkouts running the same scenario at once
# never meet.  What it starts is recorded under its run folder (one pid
# file each) so that sweepRuns.sh can end it when nothing else could; the
# harness looks at no process it did not start.  Every wait is on a
# condition with a generous timeout.
#
# Expected in the environment (the CMake registration sets them):
#   GUEST_ROOT      the prepared root
#   GUEST_RUNS      the folder of the scenarios' run folders
#   GUEST_BRENHOST, GUEST_BRENSTORE, GUEST_INSTALLER  the host side, built here
# and optionally GUEST_KEEP_RUN (non-empty: the run folder stays at the end),
# GUEST_RUN_ID (the run's id) and GUEST_PID_LOG (a file that gets a line
# "PID PROGRAM" for each process the run starts, for a caller to check that
# none is left).
set -euo pipefail

# seconds for one condition: the suite runs on loaded two-core machines
GUEST_TIMEOUT=${GUEST_TIMEOUT:-60}
GUEST_PATH=/usr/sbin:/usr/bin:/sbin:/bin

# what guest_end halts and, when the scenario failed, asks first for what
# the guest said; a harness for another kind of guest adds its own
guest_halters=(guest_halt)
guest_diagnosers=(guest_diagnose)

guest_skip() { echo "skipped: $*"; exit 77; }
guest_fail() { echo "FAIL: $*" >&2; exit 1; }

# what a booted guest needs of this machine; one line when it lacks it (the
# demo asks too, before it builds a root)
guest_can_boot() {
  [ "$(id -u)" -eq 0 ] || guest_skip "booting the guest needs root"
  command -v systemd-nspawn >/dev/null 2>&1 ||
    guest_skip "systemd-nspawn is not installed (scripts/setup-deps installs systemd-container)"
  [ -d /sys/fs/cgroup ] && [ -n "$(ls -A /sys/fs/cgroup 2>/dev/null)" ] ||
    guest_skip "no cgroup file system is mounted: systemd cannot run as the guest's PID 1"
  command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] ||
    guest_skip "nginx is not installed (scripts/setup-deps installs it)"
}
guest_require() {
  guest_can_boot
  [ ! -f "$GUEST_ROOT.skipped" ] || guest_skip "$(sed 's/^skipped: //' "$GUEST_ROOT.skipped")"
  [ -d "$GUEST_ROOT/usr" ] || guest_fail "no prepared guest root at $GUEST_ROOT (the guest.Root fixture makes it)"
}

# guest_begin NAME: the run folder, a mount namespace of its own, the trap
guest_begin() {
  guest_require
  if [ -z "${GUEST_PRIVATE_NS:-}" ]; then
    # a deadline of our own below ctest's, so that a hung scenario still
    # tears its guest down through the trap
    exec timeout --signal=TERM --kill-after=30 "${GUEST_DEADLINE:-240}" \
      unshare --mount --propagation private env GUEST_PRIVATE_NS=1 bash "$0" "$@"
  fi
  GUEST_NAME=$1
  GUEST_RUN_ID=${GUEST_RUN_ID:-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')}
  [[ $GUEST_RUN_ID =~ ^[0-9a-z]{1,16}$ ]] || guest_fail "GUEST_RUN_ID '$GUEST_RUN_ID' is not 1 to 16 letters and digits"
  run=$GUEST_RUNS/$GUEST_NAME-$GUEST_RUN_ID
  # what killed earlier runs of this scenario left (a run whose scenario
  # still runs is someone else's, and stays)
  local earlier
  for earlier in "$GUEST_RUNS/$GUEST_NAME"-*/; do
    [ -d "$earlier" ] || continue
    [ -f "$earlier/scenario.pid" ] && recorded_pid_alive "$earlier/scenario.pid" && continue
    bash "$(dirname "${BASH_SOURCE[0]}")/sweepRuns.sh" "${earlier%/}"
  done
  mkdir -p "$run"/{upper,work,root,store,nginx/temp,keys}
  guest_track scenario $$ bash
  # the host's socket folder is short-named: a socket's path holds at most
  # 107 bytes, and the checkout may lie deep
  hostsock=$(mktemp -d "${TMPDIR:-/tmp}/bren-host.$GUEST_RUN_ID.XXXXXX")
  echo "$hostsock" >"$run/hostsock.path"
  boots=0
  trap guest_end EXIT
  trap 'exit 143' TERM INT HUP
  mount -t overlay overlay \
    -o "lowerdir=$GUEST_ROOT,upperdir=$run/upper,workdir=$run/work" "$run/root" ||
    guest_fail "cannot mount the overlay over $GUEST_ROOT"
}

# polls cond (a command) until it holds; false after the timeout
guest_wait() {
  local timeout=$1
  shift
  local deadline=$((SECONDS + timeout))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# guest_track WHAT PID PROGRAM: a process this run started, recorded in
# $run/WHAT.pid (for sweepRuns.sh and guest_end) and in GUEST_PID_LOG, there
# with its start time, which tells it from a later process of the same pid
guest_track() {
  echo "$2 $3" >"$run/$1.pid"
  [ -z "${GUEST_PID_LOG:-}" ] || echo "$2 $(process_start "$2") $3" >>"$GUEST_PID_LOG"
}
# a process's start time in clock ticks since boot (field 22 of its stat)
process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  cut -d' ' -f20 <<<"$stat"
}

# true while the process of a pid file runs the program it names (a pid
# reused by another program does not count)
recorded_pid_alive() {
  local pid name
  read -r pid name <"$1" 2>/dev/null || return 1
  [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$name"
}

# kill a recorded process, only when its pid still names the same program
guest_kill_recorded() {
  local file=$1 sig=$2 pid name
  [ -f "$file" ] || return 0
  recorded_pid_alive "$file" || return 0
  read -r pid name <"$file"
  kill "-$sig" "$pid" 2>/dev/null || true
}

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

guest_end() {
  local status=$?
  trap - EXIT TERM INT HUP
  set +e
  local step
  # guest_interrupted: ended on purpose by a person, nothing to explain
  if [ $status -ne 0 ] && [ $status -ne 77 ] && [ -z "${guest_interrupted:-}" ]; then
    for step in "${guest_diagnosers[@]}"; do "$step"; done
  fi
  for step in "${guest_halters[@]}"; do "$step"; done
  [ -z "${host_pid:-}" ] || { kill -TERM "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; }
  [ -z "${nginx_pid:-}" ] || { kill -QUIT "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; }
  exec 8>&- 2>/dev/null
  # what else the scenario started (a relay, a stand-in for a device)
  local f
  for f in "$run"/*.pid; do
    [ "$f" = "$run/scenario.pid" ] || guest_kill_recorded "$f" TERM
  done
  umount "$run/root" 2>/dev/null
  if mountpoint -q "$run/root"; then
    echo "FAIL: the overlay over the guest root could not be unmounted; $run is left" >&2
    exit 1
  fi
  # GUEST_KEEP_RUN: the demo's DEMO_KEEP, for a person to read what the run left
  [ -n "${GUEST_KEEP_RUN:-}" ] || rm -rf --one-file-system "$run"
  rm -rf --one-file-system "$hostsock"
  exit $status
}

# what a person needs to see why a scenario failed: the service's journal,
# the console, the host's messages
guest_diagnose() {
  echo "---- $GUEST_NAME failed; what the guest and the host said:" >&2
  if alive "${leader:-}"; then
    guest_run journalctl --no-pager -b -o short-monotonic -u brensvc 2>&1 | tail -60 >&2
    guest_installer_journal
  fi
  for f in "$run"/console-*.log; do
    [ -f "$f" ] && { echo "---- $(basename "$f") (tail)"; tail -25 "$f"; } >&2
  done
  [ -f "$run/host.out" ] && { echo "---- brenhost"; tail -40 "$run/host.out"; } >&2
  [ -f "$run/nginx/error.log" ] && { echo "---- nginx"; tail -10 "$run/nginx/error.log"; } >&2
}

# the installer's transient units on their own (brensvc's debug lines would
# crowd them out of its tail): why a unit that systemd-run could not start
# failed is in that unit's journal, with what the installer printed
guest_installer_journal() {
  local lines
  lines=$(guest_run journalctl --no-pager -b -o short-monotonic -u 'brentools-installer-*' 2>&1)
  [ -n "$lines" ] || return 0
  echo "---- the installer's units" >&2
  tail -40 <<<"$lines" >&2
}

# ---- the host side, outside the guest

# a signing key, the sample installer published into the store, served by
# nginx on a loopback port; store_url is the address the guest is given.
# GUEST_STORE_RATE (nginx's limit_rate, e.g. 4k) slows each answer down.
guest_start_store() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=Guest test signing key" -keyout "$run/keys/signing.key" \
    -out "$run/keys/signing.crt" >/dev/null 2>&1 || guest_fail "openssl could not make a key"
  "$GUEST_BRENSTORE" publish --store "$run/store" --installer "$GUEST_INSTALLER" \
    --version 12.4.7 --key "$run/keys/signing.key" --cert "$run/keys/signing.crt" \
    >"$run/publish.out" 2>&1 || guest_fail "brenstore publish: $(cat "$run/publish.out")"
  local nginx=/usr/sbin/nginx attempt
  command -v nginx >/dev/null 2>&1 && nginx=$(command -v nginx)
  for attempt in $(seq 20); do
    guest_pick_port
    store_port=$picked_port
    cat >"$run/nginx/nginx.conf" <<EOF
user root;
daemon off;
master_process on;
worker_processes 1;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log info;
events { worker_connections 64; }
http {
  log_format requests '\$request_method \$request_uri \$status \$body_bytes_sent';
  access_log $run/nginx/access.log requests;
  client_body_temp_path $run/nginx/temp/client_body;
  proxy_temp_path $run/nginx/temp/proxy;
  fastcgi_temp_path $run/nginx/temp/fastcgi;
  uwsgi_temp_path $run/nginx/temp/uwsgi;
  scgi_temp_path $run/nginx/temp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$store_port;
    root $run/store;
    limit_rate ${GUEST_STORE_RATE:-0};
  }
}
EOF
    rm -f "$run/nginx/nginx.pid"
    "$nginx" -p "$run/nginx/" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" \
      >"$run/nginx/out" 2>&1 &
    nginx_pid=$!
    guest_track nginx "$nginx_pid" nginx
    guest_wait "$GUEST_TIMEOUT" nginx_ready ||
      guest_fail "nginx did not answer on port $store_port in $GUEST_TIMEOUT s"
    if alive "$nginx_pid"; then
      store_url=http://127.0.0.1:$store_port/
      return 0
    fi
    # ended: its port may have been taken meanwhile, then another is tried
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
    grep -q "Address already in use" "$run/nginx/error.log" ||
      guest_fail "nginx did not start: $(tail -3 "$run/nginx/error.log")"
  done
  guest_fail "nginx found no free port"
}

# a port for a listener of ours, at random below the kernel's range for
# outgoing connections: there, a loaded machine (another suite, a load
# test) holds thousands of them at any time, and a pick is likely taken.
# Sets picked_port (in this shell: a subshell would draw from another seed)
guest_pick_port() {
  local low=32768 high
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if [ "$low" -gt 12000 ]; then
    picked_port=$((10000 + RANDOM % (low - 10000)))
  else
    picked_port=$((20000 + RANDOM % 40000))
  fi
}

# a new rate for the running store (as GUEST_STORE_RATE; 0 for none): nginx
# rereads its configuration; true once only workers with the new one serve
guest_store_rate() {
  local before
  before=$(store_workers)
  sed -i -E "s/^( *limit_rate ).*;/\1$1;/" "$run/nginx/nginx.conf"
  kill -HUP "$nginx_pid" || guest_fail "nginx has ended"
  guest_wait "$GUEST_TIMEOUT" store_workers_replaced "$before" ||
    guest_fail "nginx did not take the rate $1: $(tail -3 "$run/nginx/error.log")"
}
store_workers() { ps -o pid= --ppid "$nginx_pid" | tr -d ' ' | sort; }
store_workers_replaced() {
  local now
  now=$(store_workers)
  [ -n "$now" ] && [ -z "$(comm -12 <(echo "$1") <(echo "$now"))" ]
}

nginx_ready() {
  alive "$nginx_pid" || return 0 # ended: the caller looks at why
  [ -f "$run/nginx/nginx.pid" ] && (: <"/dev/tcp/127.0.0.1/$store_port") 2>/dev/null
}

# brenhost on the socket folder that the guest sees as /run/brenhost (or,
# with GUEST_CHARDEV set, on that chardev socket of a virtual machine's
# port), its console on a FIFO kept open on fd 8; extra arguments go to
# brenhost
guest_start_host() {
  rm -f "$run/console.fifo"
  mkfifo "$run/console.fifo"
  local link=(--socket "$hostsock/host.sock")
  [ -z "${GUEST_CHARDEV:-}" ] || link=(--chardev "$GUEST_CHARDEV")
  "$GUEST_BRENHOST" "${link[@]}" --transcript "$run/transcript.json" \
    --pantrel on "$@" <"$run/console.fifo" >"$run/host.out" 2>&1 &
  host_pid=$!
  guest_track host "$host_pid" brenhost
  exec 8>"$run/console.fifo"
  if [ -n "${GUEST_CHARDEV:-}" ]; then
    guest_wait "$GUEST_TIMEOUT" grep -q "connected to the chardev at " "$run/host.out" ||
      guest_fail "brenhost did not connect to $GUEST_CHARDEV: $(tail -3 "$run/host.out")"
  else
    guest_wait "$GUEST_TIMEOUT" test -S "$hostsock/host.sock" ||
      guest_fail "brenhost did not listen: $(tail -3 "$run/host.out")"
  fi
}

guest_stop_host() {
  echo quit >&8
  exec 8>&-
  wait "$host_pid" || guest_fail "brenhost ended with status $?"
  host_pid=
}

# a console line for the host
host_console() { echo "$*" >&8; }

# the number of messages the guest sent the host with exactly this text
# (the NUL that ends some is left out: a shell word cannot hold it)
host_count() {
  [ -f "$run/transcript.json" ] || { echo 0; return; }
  python3 - "$run/transcript.json" "$1" <<'EOF'
import json, sys
n = 0
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        r = json.loads(line)
    except ValueError:
        continue
    if r.get("dir") == "from-guest" and r.get("text", "").rstrip("\0") == sys.argv[2]:
        n += 1
print(n)
EOF
}

# true once the guest sent this text at least n times
host_saw() { [ "$(host_count "$1")" -ge "${2:-1}" ]; }

# the install states the guest reported, in order, one line
host_install_states() {
  python3 - "$run/transcript.json" <<'EOF'
import json, sys
states = []
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        r = json.loads(line)
    except ValueError:
        continue
    t = r.get("text", "")
    if r.get("dir") == "from-guest" and t.startswith("hyx.tools.set_install_state "):
        states.append(t.split(" ", 1)[1].rstrip("\0"))
print(" ".join(states))
EOF
}

# ---- the guest

# the service configured for this store and trusting its key, talking to the
# host through the bound socket folder, with --debug; extra lines go into
# the drop-in's [Service] section.  With guest_packaged_command set, the
# command line stays the one of the unit and its packaged drop-ins
guest_configure() {
  local r=$run/root
  install -m 0644 "$run/keys/signing.crt" "$r/etc/brentools/trust-anchors.pem"
  sed -i "s|^#\?pantrel-url=.*|pantrel-url=$store_url|" "$r/etc/brentools/tools.conf"
  mkdir -p "$r/etc/systemd/system/brensvc.service.d"
  {
    echo "[Service]"
    if [ -z "${guest_packaged_command:-}" ]; then
      echo "ExecStart="
      echo "ExecStart=/usr/sbin/brensvc --debug --host-socket /run/brenhost/host.sock ${GUEST_SERVICE_ARGS:-}"
    fi
    printf '%s\n' "$@"
  } >"$r/etc/systemd/system/brensvc.service.d/guest-test.conf"
}

# boots the guest; true once its manager answers (the boot may go on).
# GUEST_BIND (SOURCE:DEST) binds one more path of this side into it.
guest_boot() {
  boots=$((boots + 1))
  # nspawn keeps a folder per machine name on this side: two runs of the
  # suite at once must not share one
  machine=bren-$GUEST_NAME-$GUEST_RUN_ID
  systemd-nspawn --quiet -D "$run/root" -M "$machine" -b --register=no \
    --keep-unit --console=read-only --bind="$hostsock:/run/brenhost" \
    ${GUEST_BIND:+--bind="$GUEST_BIND"} \
    >"$run/console-$boots.log" 2>&1 </dev/null &
  nspawn_pid=$!
  guest_track nspawn "$nspawn_pid" systemd-nspawn
  leader=
  guest_wait "$GUEST_TIMEOUT" find_leader ||
    guest_fail "the guest's PID 1 did not start: $(tail -5 "$run/console-$boots.log")"
  guest_track leader "$leader" systemd
  guest_wait "$GUEST_TIMEOUT" manager_answers ||
    guest_fail "the guest's systemd does not answer: $(tail -5 "$run/console-$boots.log")"
}

# PID 1 of the guest: the child of nspawn that is 1 in its own namespace
find_leader() {
  alive "$nspawn_pid" || guest_fail "systemd-nspawn ended at boot: $(tail -5 "$run/console-$boots.log")"
  local p
  for p in $(ps -o pid= --ppid "$nspawn_pid"); do
    # the same file as its root's systemd: the name /proc shows for it
    # depends on where the reader's root lies (a chroot shows another)
    if [ "$(awk '/^NSpid:/ { print $NF }' "/proc/$p/status" 2>/dev/null)" = 1 ] &&
      [ "/proc/$p/exe" -ef "/proc/$p/root/usr/lib/systemd/systemd" ]; then
      leader=$p
      return 0
    fi
  done
  return 1
}

manager_answers() { guest_run systemctl is-system-running >/dev/null 2>&1 || [ $? -eq 1 ]; }

# true once the boot is through (running, or degraded with a unit failed)
guest_booted() {
  guest_wait "$GUEST_TIMEOUT" booted_now
}
booted_now() {
  case $(guest_run systemctl is-system-running 2>/dev/null) in
  running | degraded) return 0 ;;
  *) return 1 ;;
  esac
}

# a command inside the guest, as its root shell would run it
guest_run() {
  nsenter -t "$leader" -a -r -w /usr/bin/env -i PATH=$GUEST_PATH LANG=C.UTF-8 "$@"
}

# the pid on this side of a process that the guest knows as $1
guest_host_pid() {
  local ns p
  ns=$(readlink "/proc/$leader/ns/pid")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] || continue
    if [ "$(awk '/^NSpid:/ { print $NF }' "$p/status" 2>/dev/null)" = "$1" ]; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}

# a command in the namespaces of a process of the guest, given by its pid
# inside (a service's sandbox, as the service itself sees the system)
service_run() {
  local pid
  pid=$(guest_host_pid "$1") || { echo "no process $1 in the guest" >&2; return 1; }
  shift
  nsenter -t "$pid" -a -r -w /usr/bin/env -i PATH=$GUEST_PATH LANG=C.UTF-8 "$@"
}

# a property of a unit inside the guest
guest_prop() { guest_run systemctl show -P "$2" "$1"; }

unit_is() { [ "$(guest_run systemctl is-active "$1" 2>/dev/null)" = "$2" ]; }

# waits for nspawn to end; its status in nspawn_status
guest_wait_exit() {
  guest_wait "${1:-$GUEST_TIMEOUT}" nspawn_ended || return 1
  nspawn_status=0
  wait "$nspawn_pid" || nspawn_status=$?
  nspawn_pid=
  leader=
  rm -f "$run/nspawn.pid" "$run/leader.pid"
}
nspawn_ended() { ! alive "$nspawn_pid"; }

# halts what still runs: an orderly halt first (nspawn's SIGTERM), then
# the guest's whole PID namespace
guest_halt() {
  alive "${nspawn_pid:-}" || return 0
  kill -TERM "$nspawn_pid" 2>/dev/null
  if ! guest_wait 30 nspawn_ended; then
    echo "the guest did not halt in 30 s: killed" >&2
    alive "$leader" && kill -KILL "$leader" 2>/dev/null
    guest_wait 10 nspawn_ended || kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=
  leader=
}

# the number of lines of brensvc's journal in this boot that hold TEXT
journal_count() {
  guest_run journalctl --no-pager -b -o cat -u brensvc | grep -cF -- "$1" || true
}
journal_has() { [ "$(journal_count "$1")" -ge "${2:-1}" ]; }

# what runs left in the guest's download folder, a path a line: anything
# below the service's private folder (which stays, empty, for the next run)
download_leftovers() {
  find "$run/root/var/cache/brentools" -mindepth 2 2>/dev/null || true
}

# true once a download in the guest has written its first bytes
download_begun() {
  [ -n "$(find "$run/root/var/cache/brentools" -type f -size +0 2>/dev/null)" ]
}

# the installer's records (one JSON object a line) in the guest's state
installer_records() {
  local log=$run/root/var/lib/brentools/installer/installs.log
  if [ -f "$log" ]; then wc -l <"$log"; else echo 0; fi
}
