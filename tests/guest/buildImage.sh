#!/usr/bin/env bash
# Makes (or finds) the cached guest root: Debian bookworm with systemd as
# PID 1, D-Bus, logind and the service's runtime libraries, built once by
# mmdebstrap and reused by every later run.  The same root boots under
# systemd-nspawn and, as a disk, under QEMU: it carries Debian's kernel, an
# initramfs that mounts a virtio disk, and udev, which brings up the
# virtio-serial port.  Prints the root's path on its last line.  Nothing of
# the project goes in here: each run installs its fresh .deb into a copy.
#
# The cache lives outside the checkout ($BRENTOOLS_GUEST_CACHE, else
# /var/cache/brentools-guest-images as root, else $XDG_CACHE_HOME); each root
# is named from the package list and this script's own hash, so a change of
# either makes a new one.  A root is built under a temporary name and renamed
# at the end, so a half-built one never counts; a lock file keeps two
# builders from colliding.  Exit 77 where no image can be made here.
set -euo pipefail

packages=(
  systemd systemd-sysv dbus libpam-systemd
  # what brensvc, its libraries and the plug-in load
  libglib2.0-0 libssl3 libcurl4 libsystemd0
  # a virtual machine of the same root: the kernel, its initramfs, udev
  linux-image-amd64 initramfs-tools udev
)

# The guest's only hardware is QEMU's virtio devices: of the kernel's
# modules only theirs and the root file system's are unpacked, which keeps
# the root (copied for each run) small and the initramfs quick to make and
# to boot.
module_paths=(
  drivers/virtio/ drivers/block/virtio_blk.ko drivers/char/virtio_console.ko
  drivers/char/hw_random/ drivers/net/virtio_net.ko drivers/net/net_failover.ko
  net/core/failover.ko
  fs/ext4/ fs/jbd2/ fs/mbcache.ko lib/crc16.ko crypto/crc32c_generic.ko
  arch/x86/crypto/crc32c-intel.ko
)

skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "the guest image needs root (mmdebstrap, systemd-nspawn)"
command -v mmdebstrap >/dev/null 2>&1 || skip "mmdebstrap is not installed (scripts/setup-deps installs it)"

if [ -n "${BRENTOOLS_GUEST_CACHE:-}" ]; then
  cache=$BRENTOOLS_GUEST_CACHE
else
  cache=/var/cache/brentools-guest-images
fi
mkdir -p "$cache"

key=$( { printf '%s\n' "${packages[@]}"; cat "$0"; } | sha256sum | cut -c1-16)
root=$cache/bookworm-$key

exec 9>"$cache/.lock"
flock 9
if [ -d "$root" ]; then
  echo "guest image: cached"
  echo "$root"
  exit 0
fi

# under the lock nobody else builds: what a killed builder left goes
rm -rf "$cache"/*.partial

partial=$(mktemp -d --suffix=.partial "$cache/bookworm-$key.XXXXXX")
trap 'rm -rf "$partial"' EXIT
start=$SECONDS
include=$(IFS=,; echo "${packages[*]}")
dpkgopts=()
for dir in /lib /usr/lib; do
  dpkgopts+=(--dpkgopt="path-exclude=$dir/modules/*/kernel/*")
  for m in "${module_paths[@]}"; do
    case $m in */) m="$m*" ;; esac
    dpkgopts+=(--dpkgopt="path-include=$dir/modules/*/kernel/$m")
  done
done
# the apt and dpkg caches stay out of the root: nothing inside installs from
# the network
if ! mmdebstrap --quiet --variant=minbase --include="$include" "${dpkgopts[@]}" \
    --customize-hook='rm -rf "$1"/var/cache/apt/* "$1"/var/lib/apt/lists/*' \
    bookworm "$partial" >"$partial.log" 2>&1; then
  log=$(tail -5 "$partial.log")
  rm -f "$partial.log"
  # a cold cache needs Debian's archive
  if grep -qiE "could not resolve|failed to fetch|temporary failure|unable to connect" <<<"$log"; then
    skip "the Debian archive cannot be reached to build the guest image: ${log##*$'\n'}"
  fi
  echo "FAULT: mmdebstrap failed:"
  echo "$log"
  exit 1
fi
rm -f "$partial.log"

# a booted container with nobody to answer: no getty on the console, no
# timers that fetch from the network, a fresh machine id at each first boot
ln -sf /dev/null "$partial/etc/systemd/system/console-getty.service"
for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer; do
  ln -sf /dev/null "$partial/etc/systemd/system/$unit"
done
: >"$partial/etc/machine-id"
echo brenguest >"$partial/etc/hostname"

mv "$partial" "$root"
trap - EXIT
echo "guest image: built in $((SECONDS - start)) s"
echo "$root"
