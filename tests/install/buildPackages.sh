#!/usr/bin/env bash
# Builds the project's Debian packages afresh for this run of the tests (the
# package check and the booted guest both take them), from a copy of the
# working tree as it is (uncommitted work included, build folders not), into
# OUT: brentools_*.deb and brentools-host_*.deb.  The tree itself is never written.  Exit 77 where
# the packaging tools are missing.
set -uo pipefail

source=$1 out=$2

for tool in dpkg-buildpackage dpkg-checkbuilddeps dh; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "skipped: $tool is not installed (scripts/setup-deps installs it)"; exit 77; }
done

# status 1: unmet build dependencies; anything else (no debian/control, a
# broken one) is the tree's fault
missing=$(cd "$source" && dpkg-checkbuilddeps 2>&1)
case $? in
0) ;;
1) echo "skipped: the package's build dependencies are missing: ${missing##*: }"; exit 77 ;;
*) echo "FAULT: dpkg-checkbuilddeps: $missing"; exit 1 ;;
esac

rm -rf "$out"
mkdir -p "$out" || exit 1
scratch=$(mktemp -d "$out/build.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

version=$(sed -n '1s/.*(\([^)]*\)).*/\1/p' "$source/debian/changelog")
copy=$scratch/brentools-$version
mkdir "$copy"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$copy" -xf -
else
  tar -C "$source" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$copy" -xf -
fi || { echo "FAULT: could not copy the source tree"; exit 1; }

start=$SECONDS
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
if ! (cd "$copy" && DEB_BUILD_OPTIONS="nocheck noddebs parallel=$jobs" dpkg-buildpackage -us -uc -b) \
    >"$scratch/build.log" 2>&1; then
  tail -40 "$scratch/build.log"
  echo "FAULT: dpkg-buildpackage failed"
  exit 1
fi
arch=$(dpkg --print-architecture)
for p in brentools brentools-host; do
  deb=$scratch/${p}_${version}_$arch.deb
  [ -f "$deb" ] || { echo "FAULT: no $(basename "$deb") was built"; exit 1; }
  mv "$deb" "$out/" || exit 1
done
# what lintian judges the packages by, beside them (no debug symbol
# packages: the .changes names only what is here)
for f in "$scratch/brentools_${version}_$arch.changes" "$scratch/brentools_${version}_$arch.buildinfo"; do
  [ -f "$f" ] || { echo "FAULT: no $(basename "$f") was written"; exit 1; }
  mv "$f" "$out/" || exit 1
done
echo "packages built in $((SECONDS - start)) s: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
