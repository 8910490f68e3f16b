#!/usr/bin/env bash
# The root the scenarios boot: a copy of the cached image (never the cache
# itself) with this run's packages installed by dpkg inside it, as a
# user's guest gets them, the unit enabled through the package's own
# scripts.  Arguments: the image script, the packages' folder, the root to
# make, the scenarios' run folder (what killed runs left there is ended
# first: their guests may still use the old root).  Exit 77 where no guest
# can be made here.
set -uo pipefail

image_script=$1 debs=$2 root=$3 runs=$4
rm -f "$root.skipped"

[ "$(id -u)" -eq 0 ] || { echo "skipped: the guest root needs root"; exit 77; }
command -v systemd-nspawn >/dev/null 2>&1 ||
  { echo "skipped: systemd-nspawn is not installed (scripts/setup-deps installs systemd-container)"; exit 77; }

out=$(bash "$image_script")
case $? in
0) ;;
77)
  # the scenarios skip with the same line
  echo "${out##*$'\n'}" | tee "$root.skipped"
  exit 77
  ;;
*) echo "$out"; exit 1 ;;
esac
echo "${out%$'\n'*}"
image=${out##*$'\n'}

shopt -s nullglob
packages=("$debs"/brentools_*.deb)
[ ${#packages[@]} -eq 1 ] || { echo "FAULT: expected one brentools package in $debs"; exit 1; }

start=$SECONDS
bash "$(dirname "$0")/sweepRuns.sh" "$runs" || { echo "FAULT: what earlier runs left cannot be ended"; exit 1; }
rm -rf --one-file-system "$root" "$root.partial"
partial=$root.partial
trap 'rm -rf --one-file-system "$partial"' EXIT
cp -a "$image" "$partial" || { echo "FAULT: cannot copy $image"; exit 1; }
deb=/mnt/packages/$(basename "${packages[0]}")
# a machine name of this run's own: another checkout may prepare its root now
machine=bren-prepare-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
if ! systemd-nspawn --quiet -D "$partial" -M "$machine" --register=no --keep-unit \
    --bind-ro="$debs:/mnt/packages" --pipe dpkg -i "$deb" >"$partial.log" 2>&1; then
  cat "$partial.log"
  rm -f "$partial.log"
  echo "FAULT: dpkg -i $(basename "$deb") failed in the guest root"
  exit 1
fi
rm -f "$partial.log"
rmdir "$partial/mnt/packages" 2>/dev/null
[ -L "$partial/etc/systemd/system/multi-user.target.wants/brensvc.service" ] ||
  { echo "FAULT: installing the package did not enable brensvc.service"; exit 1; }
mv "$partial" "$root" || exit 1
trap - EXIT
echo "guest root prepared in $((SECONDS - start)) s"
