# The virtual machine of the guest harness, sourced by a scenario in place
# of guestHarness.sh (which it builds on): the same prepared root booted by
# QEMU as a raw ext4 disk, with Debian's kernel and initramfs from the
# root's /boot, the host link on a virtio-serial port whose other end is
# brenhost --chardev, and the store (nginx on loopback) reached through
# QEMU's user network.
#
# The disk is made with mke2fs -d from the scenario's overlay, so the
# shared root is never written.  QEMU is the server of both its sockets
# (the port and the serial console), which lie in the short-named host
# socket folder; its pid is recorded for sweepRuns.sh like the others.
# Commands reach the guest over the serial console, where root is logged in
# by an autologin getty and a shell without a prompt reads them; what they
# print comes back between markers in the console's log.
source "$(dirname "${BASH_SOURCE[0]}")/guestHarness.sh"

VM_PORT=org.brennic.tools.0
# the store's address in the guest: QEMU relays it to the loopback nginx
VM_STORE_ADDRESS=10.0.2.100
# TCG on a loaded two-core machine: a boot takes 20 to 40 s, twice that
# is not unusual
VM_BOOT_TIMEOUT=${VM_BOOT_TIMEOUT:-240}

guest_halters+=(vm_halt)
guest_diagnosers+=(vm_diagnose)

# what a virtual machine needs of this machine beyond what the guest does
vm_require() {
  local tool
  for tool in qemu-system-x86_64:qemu-system-x86 socat:socat mke2fs:e2fsprogs; do
    command -v "${tool%%:*}" >/dev/null 2>&1 ||
      guest_skip "${tool%%:*} is not installed (scripts/setup-deps installs ${tool#*:})"
  done
}

# the store as the guest reaches it: through QEMU's guestfwd, a relay to
# the loopback port for each connection (after guest_start_store)
vm_store() {
  vm_relay="socat - TCP:127.0.0.1:$store_port"
  store_url=http://$VM_STORE_ADDRESS/
}

# what the machine adds to the root before it becomes a disk (after
# guest_configure): the service on the port as the package sets it up (no
# drop-in: the service takes the port where it is), debug lines from the
# configuration, a static address on QEMU's user network, root logged in on the serial console with a shell
# that reads the harness's commands
vm_configure() {
  local r=$run/root
  sed -i '/^\[logging\]/,/^\[/ s/^#\?debug=.*/debug=true/' "$r/etc/brentools/tools.conf"
  grep -qx "debug=true" "$r/etc/brentools/tools.conf" || guest_fail "cannot turn on the service's debug lines"
  mkdir -p "$r/etc/systemd/network"
  cat >"$r/etc/systemd/network/10-vm.network" <<'EOF'
[Match]
Type=ether
[Network]
Address=10.0.2.15/24
EOF
  systemctl --quiet --root="$r" enable systemd-networkd.service systemd-networkd-wait-online.service ||
    guest_fail "cannot enable systemd-networkd in the guest root"
  mkdir -p "$r/etc/systemd/system/serial-getty@ttyS0.service.d"
  cat >"$r/etc/systemd/system/serial-getty@ttyS0.service.d/autologin.conf" <<'EOF'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --noclear --keep-baud 115200 - $TERM
EOF
  # no echo and no prompt: only what the commands print reaches the log;
  # a script read from the terminal, line by line, not an interactive shell
  cat >"$r/root/.bash_profile" <<'EOF'
stty -echo
export TERM=dumb LANG=C.UTF-8
echo "@@vm-ready $(cat /proc/sys/kernel/random/boot_id)"
exec bash --norc --noprofile /dev/stdin
EOF
}

# the overlay as a sparse raw disk in the run folder
vm_make_disk() {
  vm_disk=$run/disk.img
  rm -f "$vm_disk"
  truncate -s 4G "$vm_disk" || guest_fail "cannot make $vm_disk"
  mke2fs -q -t ext4 -F -L brenguest -d "$run/root" "$vm_disk" >"$run/mke2fs.out" 2>&1 ||
    guest_fail "mke2fs -d could not make the guest's disk: $(tail -3 "$run/mke2fs.out")"
}

# starts the machine; true once its sockets are there (the guest then boots)
vm_boot() {
  local kernel initrd
  kernel=$(vm_boot_file vmlinuz) || guest_fail "no kernel in $GUEST_ROOT/boot"
  initrd=$(vm_boot_file initrd.img) || guest_fail "no initramfs in $GUEST_ROOT/boot"
  vm_console_log=$run/console-vm.log
  vm_port_socket=$hostsock/port.sock
  vm_console_socket=$hostsock/console.sock
  boots=$((boots + 1))
  qemu-system-x86_64 -name "bren-$GUEST_NAME-$GUEST_RUN_ID" -accel tcg,thread=multi -smp 2 -m 512 \
    -nodefaults -no-user-config -display none -monitor none \
    -kernel "$kernel" -initrd "$initrd" -append "console=ttyS0 root=/dev/vda rw quiet" \
    -drive "file=$vm_disk,format=raw,if=virtio" \
    -chardev "socket,id=console,path=$vm_console_socket,server=on,wait=off,logfile=$vm_console_log" \
    -serial chardev:console \
    -device virtio-serial-pci \
    -chardev "socket,id=tools,path=$vm_port_socket,server=on,wait=off" \
    -device "virtserialport,chardev=tools,name=$VM_PORT" \
    -netdev "user,id=net,restrict=on,guestfwd=tcp:$VM_STORE_ADDRESS:80-cmd:$vm_relay" \
    -device virtio-net-pci,netdev=net \
    -device virtio-rng-pci \
    >"$run/qemu.out" 2>&1 </dev/null &
  qemu_pid=$!
  guest_track qemu "$qemu_pid" qemu-system-x86_64
  vm_sockets_there() {
    alive "$qemu_pid" || guest_fail "QEMU ended at start: $(tail -5 "$run/qemu.out")"
    [ -S "$vm_port_socket" ] && [ -S "$vm_console_socket" ]
  }
  guest_wait "$GUEST_TIMEOUT" vm_sockets_there || guest_fail "QEMU made no sockets: $(tail -5 "$run/qemu.out")"
  # one connection to the console for the whole run, fed from a FIFO on
  # fd 7: QEMU takes input only as fast as the guest's UART does, and
  # drops what is unread when a connection closes.  (Held open for reading
  # too, so a write after the connection ended cannot kill the scenario.)
  # What the guest prints is read and dropped: the log has it, and unread
  # it would stall the guest's console
  rm -f "$run/vmconsole.fifo"
  mkfifo "$run/vmconsole.fifo"
  exec 7<>"$run/vmconsole.fifo"
  socat - "UNIX-CONNECT:$vm_console_socket" <&7 2>>"$run/qemu.out" >/dev/null &
  vm_console_pid=$!
  guest_track vmconsole "$vm_console_pid" socat
}

# the one kernel (or initramfs) in the prepared root's /boot
vm_boot_file() {
  local files=("$GUEST_ROOT"/boot/"$1"-*)
  [ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] && echo "${files[0]}"
}

# the console's log, without the carriage returns of the terminal
vm_console_text() { tr -d '\r' <"$vm_console_log" 2>/dev/null; }

# the boot id of the last boot whose console shell is up
vm_ready_boot() { vm_console_text | sed -n 's/^@@vm-ready \([0-9a-f-]*\)$/\1/p' | tail -1; }

# waits for the console shell of a boot other than the one given
vm_wait_ready() {
  local previous=${1:-}
  vm_ready_now() {
    alive "$qemu_pid" || guest_fail "QEMU ended: $(tail -5 "$run/qemu.out")"
    vm_boot_id=$(vm_ready_boot)
    [ -n "$vm_boot_id" ] && [ "$vm_boot_id" != "$previous" ]
  }
  guest_wait "$VM_BOOT_TIMEOUT" vm_ready_now ||
    guest_fail "the guest's console shell did not come up in $VM_BOOT_TIMEOUT s: $(vm_console_text | tail -5)"
}

# a line for the console shell
vm_type() {
  alive "$vm_console_pid" || guest_fail "the connection to the guest's console ended: $(tail -3 "$run/qemu.out")"
  printf '%s\n' "$*" >&7
}

# a command inside the guest, as its root shell would run it; what it
# prints on stdout and stderr, and its status.  (Each call's number is kept
# in a file: calls in a subshell, $(vm_run ...), count too.)
vm_run() {
  local seq tag cmd status
  seq=$(($(cat "$run/vm.seq" 2>/dev/null || echo 0) + 1))
  echo "$seq" >"$run/vm.seq"
  tag=@@vm-$seq
  cmd=$(printf '%q ' "$@")
  # the quotes keep a typed line, should it be echoed, from being a marker
  vm_type "echo '$tag'' begin'; $cmd </dev/null 2>&1; echo '$tag'\" end \$?\""
  vm_ended() { vm_console_text | grep -qE "^$tag end [0-9]+$"; }
  guest_wait "$GUEST_TIMEOUT" vm_ended || {
    echo "no answer from the guest's console to: $*" >&2
    return 124
  }
  vm_console_text | awk -v b="$tag begin" -v e="^$tag end " '
    $0 == b { on = 1; next }
    on && $0 ~ e { exit }
    on { print }'
  status=$(vm_console_text | sed -n "s/^$tag end \([0-9]*\)$/\1/p" | tail -1)
  return "$status"
}

# the number of lines of brensvc's journal in this boot that hold TEXT
vm_journal_count() {
  vm_run sh -c 'journalctl --no-pager -b -o cat -u brensvc | grep -cF -- "$1"' sh "$1" || true
}
vm_journal_has() { [ "$(vm_journal_count "$1")" -ge "${2:-1}" ]; }

# a reboot from inside, at the console; waits for the next boot's shell
vm_reboot() {
  local before=$vm_boot_id
  vm_type "systemctl reboot"
  vm_wait_ready "$before"
}

# an orderly poweroff from inside; true once QEMU ended with status 0
vm_poweroff() {
  vm_type "systemctl poweroff"
  vm_ended_now() { ! alive "$qemu_pid"; }
  guest_wait "$VM_BOOT_TIMEOUT" vm_ended_now || return 1
  local status=0
  wait "$qemu_pid" || status=$?
  qemu_pid=
  rm -f "$run/qemu.pid"
  [ "$status" = 0 ]
}

# ends a machine that still runs: QEMU's SIGTERM, then SIGKILL; then the
# console's connection, which ends with it
vm_halt() {
  exec 7>&- 2>/dev/null
  if alive "${vm_console_pid:-}"; then
    kill -TERM "$vm_console_pid" 2>/dev/null
    wait "$vm_console_pid" 2>/dev/null
  fi
  vm_console_pid=
  alive "${qemu_pid:-}" || return 0
  kill -TERM "$qemu_pid" 2>/dev/null
  vm_gone() { ! alive "$qemu_pid"; }
  guest_wait 20 vm_gone || kill -KILL "$qemu_pid" 2>/dev/null
  wait "$qemu_pid" 2>/dev/null
  qemu_pid=
}

vm_diagnose() {
  alive "${qemu_pid:-}" || return 0
  [ -n "$(vm_ready_boot)" ] || return 0
  echo "---- the guest's journal of brensvc" >&2
  GUEST_TIMEOUT=20 vm_run journalctl --no-pager -b -o short-monotonic -u brensvc -u 'brentools-installer-*' \
    2>&1 | tail -60 >&2
  [ -s "$run/qemu.out" ] && { echo "---- QEMU"; tail -10 "$run/qemu.out"; } >&2
}
