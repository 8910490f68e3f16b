#!/usr/bin/env bash
# Unpacks the Debian packages that buildPackages.sh made for this test run
# into a scratch root and checks what they hold, their control data and
# lintian's verdict; prints one line per fault and exits 1 when there was
# any.  Exit 77 (skipped) where lintian is missing.
set -uo pipefail

source=$1 version=$2 major=$3 packages=$4

for tool in dpkg-deb lintian strings; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/setup-deps installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pt-package.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

arch=$(dpkg --print-architecture)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
guestlib=/usr/lib/$ma/brentools hostlib=/usr/lib/$ma/brentools-host
root=$scratch/root
for p in brentools brentools-host; do
  deb=$packages/${p}_${version}_$arch.deb
  if [ ! -f "$deb" ]; then
    fault "no $(basename "$deb") was built (install.Packages makes them)"
    continue
  fi
  dpkg-deb -x "$deb" "$root" || fault "dpkg-deb -x $deb failed"
  dpkg-deb -e "$deb" "$scratch/control-$p" || fault "dpkg-deb -e $deb failed"
  dpkg-deb -c "$deb" >"$scratch/contents-$p" || fault "dpkg-deb -c $deb failed"
done
[ $faults -eq 0 ] || exit 1

# path, mode, per package (links are listed by name, without a mode)
brentools=(
  "/usr/sbin/brensvc 755"
  "/usr/bin/brenctl 755"
  "$guestlib/libbrentools.so.$version 644" "$guestlib/libbrentools.so.$major"
  "$guestlib/libwincompat.so.$version 644" "$guestlib/libwincompat.so.$major"
  "$guestlib/plugins/libpantrelUpgrade.so 644"
  "/lib/systemd/system/brensvc.service 644"
  "/lib/udev/rules.d/60-brensvc-port.rules 644"
  "/etc/brentools/tools.conf 644"
  "/usr/share/man/man8/brensvc.8.gz 644"
  "/usr/share/man/man1/brenctl.1.gz 644"
  "/usr/share/man/man5/tools.conf.5.gz 644"
  "/usr/share/bash-completion/completions/brenctl 644"
  "/usr/share/doc/brentools/copyright 644"
  "/usr/share/doc/brentools/changelog.gz 644"
)
brentools_host=(
  "/usr/bin/brenhost 755"
  "/usr/bin/brenstore 755"
  "$hostlib/libbrentools.so.$version 644" "$hostlib/libbrentools.so.$major"
  "$hostlib/libwincompat.so.$version 644" "$hostlib/libwincompat.so.$major"
  "/usr/libexec/brentools/brentools-installer 755"
  "/usr/share/man/man1/brenhost.1.gz 644"
  "/usr/share/man/man1/brenstore.1.gz 644"
  "/usr/share/bash-completion/completions/brenhost 644"
  "/usr/share/bash-completion/completions/brenstore 644"
  "/usr/share/doc/brentools-host/copyright 644"
  "/usr/share/doc/brentools-host/changelog.gz 644"
)
for p in brentools brentools-host; do
  declare -n files=${p//-/_}
  # exactly these files, owned by root
  diff <(for e in "${files[@]}"; do echo "${e%% *}"; done | sort) \
    <(awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' "$scratch/contents-$p" | sort) \
    >"$scratch/$p.diff" ||
    fault "$p holds other files than expected: $(grep '^[<>]' "$scratch/$p.diff" | tr '\n' ' ')"
  others=$(awk '$2 != "root/root" { print $6 }' "$scratch/contents-$p")
  [ -z "$others" ] || fault "$p has files not owned by root: $others"
  for e in "${files[@]}"; do
    [[ $e == *" "* ]] || continue
    path=${e% *} mode=${e##* }
    if [ ! -f "$root$path" ] || [ -L "$root$path" ]; then
      fault "$p: missing or not a regular file: $path"
    elif [ "$(stat -c %a "$root$path")" != "$mode" ]; then
      fault "$p: $path has mode $(stat -c %a "$root$path"), expected $mode"
    fi
  done
done

# each program finds its own side's private libraries through a RUNPATH
# relative to itself, and runs from the unpacked root with nothing else
runpaths=(
  "/usr/sbin/brensvc $guestlib"
  "/usr/bin/brenctl $guestlib"
  "$guestlib/plugins/libpantrelUpgrade.so $guestlib"
  "$guestlib/libbrentools.so.$version $guestlib"
  "$hostlib/libbrentools.so.$version $hostlib"
  "/usr/bin/brenhost $hostlib"
  "/usr/bin/brenstore $hostlib"
)
for r in "${runpaths[@]}"; do
  bin=${r% *} want=${r##* }
  rp=$(readelf -d "$root$bin" 2>/dev/null | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  if [[ $rp != '$ORIGIN'* ]] || [[ $rp == *:* ]]; then
    fault "$bin has RUNPATH '$rp', expected one folder relative to \$ORIGIN"
  elif [ "$(realpath -m "$(dirname "$bin")/${rp#\$ORIGIN}")" != "$want" ]; then
    fault "$bin's RUNPATH $rp leads elsewhere than $want"
  fi
  # every library of ours resolves inside the unpacked root, none is missing
  deps=$(env -u LD_LIBRARY_PATH ldd "$root$bin" 2>&1)
  ! grep -q "not found" <<<"$deps" || fault "$bin misses libraries: $(grep "not found" <<<"$deps" | tr -s ' \t\n' ' ')"
  while read -r lib _ path _; do
    [ "$(realpath -ms "$path")" = "$(realpath -ms "$root$want/$lib")" ] || fault "$bin loads $lib from $path, not from $want"
  done < <(grep -E '^\s*lib(brentools|wincompat)\.so' <<<"$deps")
done
for prog in /usr/sbin/brensvc /usr/bin/brenctl /usr/bin/brenhost /usr/bin/brenstore; do
  env -u LD_LIBRARY_PATH "$root$prog" --help >"$scratch/help.txt" 2>&1 ||
    fault "$prog --help fails from the unpacked package: $(head -3 "$scratch/help.txt")"
done
grep -qaF "$guestlib/plugins" "$root/usr/sbin/brensvc" ||
  fault "brensvc does not default to the plug-in folder $guestlib/plugins"

# The test seams that start a program or change a security decision are not
# built into a package: none of their names is in any of its programs or
# libraries (the seams that only shorten a wait may be; README lists both)
seams=(
  BRENTOOLS_TEST_BEFORE_LAUNCH_CHECK
  BRENTOOLS_TEST_BEFORE_TRUST_CONTENT
  BRENTOOLS_FORCE_SYSTEMD_RUN
  BRENTOOLS_SESSIONS_FILE
  BRENTOOLS_TEST_SYSTEMCTL
  BRENTOOLS_TEST_BOOT_ID
)
elves=0
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  elves=$((elves + 1))
  strings -a "$f" >"$scratch/strings.txt" || fault "strings failed on ${f#"$root"}"
  for seam in "${seams[@]}"; do
    ! grep -qF "$seam" "$scratch/strings.txt" || fault "${f#"$root"} holds the test seam $seam"
  done
done < <(find "$root" -type f -print0)
[ "$elves" -ge 10 ] || fault "only $elves ELF files were found in the packages to look for test seams in"

# the unit starts the packaged service and has no placeholder left
unit=$root/lib/systemd/system/brensvc.service
grep -qx "ExecStart=/usr/sbin/brensvc" "$unit" || fault "the unit does not start /usr/sbin/brensvc"
! grep -q "@[A-Z_]*@" "$unit" || fault "the unit has an unfilled placeholder"
# the virtual machine's port comes into the sandbox without a drop-in
grep -qx "BindPaths=-/dev/virtio-ports/org.brennic.tools.0" "$unit" ||
  fault "the unit does not let the virtual machine's port into its private /dev"
cmp -s "$source/examples/tools.conf" "$root/etc/brentools/tools.conf" ||
  fault "/etc/brentools/tools.conf differs from examples/tools.conf"

# control data: the configuration is the one conffile; the unit is enabled,
# started, stopped and purged by dh_installsystemd's scripts; the host
# package has no scripts, neither has any shlibs or trigger (the libraries
# are private)
c=$scratch/control-brentools h=$scratch/control-brentools-host
[ "$(cat "$c/conffiles" 2>/dev/null)" = /etc/brentools/tools.conf ] ||
  fault "brentools' conffiles are '$(cat "$c/conffiles" 2>/dev/null)', expected /etc/brentools/tools.conf"
scripts=(
  "postinst deb-systemd-helper unmask 'brensvc.service'"
  "postinst deb-systemd-helper --quiet was-enabled 'brensvc.service'"
  "postinst deb-systemd-helper enable 'brensvc.service'"
  "postinst deb-systemd-invoke \$_dh_action 'brensvc.service'"
  "prerm deb-systemd-invoke stop 'brensvc.service'"
  "postrm deb-systemd-helper purge 'brensvc.service'"
  "postrm rm -rf /var/lib/brentools /var/cache/brentools"
)
for s in "${scripts[@]}"; do
  script=${s%% *} line=${s#* }
  grep -qF "$line" "$c/$script" 2>/dev/null || fault "brentools' $script lacks: $line"
done
for f in conffiles preinst postinst prerm postrm; do
  [ ! -e "$h/$f" ] || fault "brentools-host has a $f"
done
for f in shlibs triggers; do
  [ ! -e "$c/$f" ] || fault "brentools has a $f file: $(tr '\n' ' ' <"$c/$f")"
  [ ! -e "$h/$f" ] || fault "brentools-host has a $f file: $(tr '\n' ' ' <"$h/$f")"
done
field() { sed -n "s/^$2: //p" "$1/control"; }
for d in "$c" "$h"; do
  p=$(field "$d" Package)
  [ "$(field "$d" Version)" = "$version" ] || fault "$p has version $(field "$d" Version), expected $version"
  [ "$(field "$d" Section)" = admin ] || fault "$p is in section '$(field "$d" Section)', expected admin"
  [ "$(field "$d" Priority)" = optional ] || fault "$p has priority '$(field "$d" Priority)', expected optional"
  depends=$(field "$d" Depends)
  for dep in libc6 libglib2.0-0 libssl3; do
    [[ ", $depends" == *", $dep "* ]] || fault "$p does not depend on $dep: $depends"
  done
  [[ $depends != *'${'* ]] || fault "$p has an unexpanded substitution in Depends: $depends"
  [[ ", $depends," != *", brentools "* ]] || fault "$p depends on the guest package: $depends"
done

# lintian: no error, and no warning that is not overridden with its reason;
# it must have judged them (it skips a .changes whose files are not all there)
lint() {
  local what=$1 out=$scratch/lintian-$(basename "$1").txt
  lintian --info "$what" >"$out" 2>&1
  if grep -qE '^(Skipping|No packages selected)' "$out"; then
    fault "lintian did not check $(basename "$what"): $(grep -E '^(Skipping|No packages)' "$out" | tr '\n' ' ')"
  elif grep -qE '^[EW]: ' "$out"; then
    fault "lintian: $(grep -E '^[EW]: ' "$out" | tr '\n' ' ')"
  fi
}
lint "$packages/brentools_${version}_$arch.changes"

# the source package as it would be uploaded: dpkg-source -b of the tree's
# files (git's view of it, as buildPackages.sh copies it), then lintian on
# the .dsc
src=$scratch/source/brentools-$version
mkdir -p "$src"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$src" -xf -
else
  tar -C "$source" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
fi || fault "could not copy the source tree"
if (cd "$scratch/source" && dpkg-source -b "brentools-$version") >"$scratch/source.log" 2>&1; then
  lint "$scratch/source/brentools_$version.dsc"
else
  fault "dpkg-source -b failed: $(tail -3 "$scratch/source.log" | tr '\n' ' ')"
fi

if [ $faults -ne 0 ]; then
  echo "$faults fault(s)"
  exit 1
fi
echo "packages as expected"
