#!/usr/bin/env bash
# Installs the build into fresh DESTDIRs and checks the result; prints one
# line per fault and exits 1 when there was any.
set -uo pipefail

cmake=$1 build=$2 source=$3 prefix=$4 libdir=$5 sbindir=$6 bindir=$7 mandir=$8
version=$9 major=${10} manBuilt=${11} analyze=${12}

# relative install folders hang below the prefix
full() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
libdir=$(full "$libdir") sbindir=$(full "$sbindir") bindir=$(full "$bindir") mandir=$(full "$mandir")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pt-install.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

install_into() { # DESTDIR LOG
  if ! DESTDIR=$1 "$cmake" --install "$build" >"$2" 2>&1; then
    cat "$2"
    fault "cmake --install into $1 failed"
    return 1
  fi
}

d=$scratch/fresh
install_into "$d" "$scratch/fresh.log" || exit 1

# path, mode (shared objects are not executables: 644, as Debian has them)
expected=(
  "$sbindir/brensvc 755"
  "$bindir/brenhost 755"
  "$bindir/brenstore 755"
  "$libdir/brentools/plugins/libpantrelUpgrade.so 644"
  "$libdir/libbrentools.so.$version 644"
  "$libdir/libwincompat.so.$version 644"
  "$prefix/lib/systemd/system/brensvc.service 644"
  "/etc/brentools/tools.conf 644"
)
if [ "$manBuilt" = 1 ]; then
  expected+=("$mandir/man8/brensvc.8 644" "$mandir/man1/brenhost.1 644" "$mandir/man5/tools.conf.5 644")
fi
for e in "${expected[@]}"; do
  path=${e% *} mode=${e##* }
  if [ ! -f "$d$path" ] || [ -L "$d$path" ]; then
    fault "missing or not a regular file: $path"
  elif [ "$(stat -c %a "$d$path")" != "$mode" ]; then
    fault "$path has mode $(stat -c %a "$d$path"), expected $mode"
  fi
done

# versioned libraries: the ABI link, the SONAME, no bare .so link
for lib in brentools wincompat; do
  link=$d$libdir/lib$lib.so.$major
  [ "$(readlink "$link")" = "lib$lib.so.$version" ] || fault "$link does not point to lib$lib.so.$version"
  soname=$(readelf -d "$d$libdir/lib$lib.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.$major" ] || fault "lib$lib's SONAME is '$soname', expected lib$lib.so.$major"
  [ ! -e "$d$libdir/lib$lib.so" ] || fault "lib$lib.so (a development link) was installed"
done
for bin in "$sbindir/brensvc" "$bindir/brenhost" "$libdir/brentools/plugins/libpantrelUpgrade.so"; do
  ours=$(readelf -d "$d$bin" | sed -n 's/.*(NEEDED).*\[\(lib\(brentools\|wincompat\)\.so[^]]*\)\]/\1/p')
  [ -n "$ours" ] || fault "$bin needs neither libbrentools nor libwincompat"
  for n in $ours; do
    [[ $n == *.so.$major ]] || fault "$bin needs $n, not a lib*.so.$major"
  done
  ! readelf -d "$d$bin" | grep -E "R(UN)?PATH" | grep -qF "$build" ||
    fault "$bin still searches the build folder for libraries"
done

# the installed programs run from the installed libraries
for prog in "$sbindir/brensvc" "$bindir/brenhost"; do
  LD_LIBRARY_PATH=$d$libdir "$d$prog" --help >"$scratch/help.txt" 2>&1 ||
    fault "$prog --help failed with the installed libraries: $(head -3 "$scratch/help.txt")"
done

# brensvc's default plug-in folder is where the plug-in went
grep -qaF "$libdir/brentools/plugins" "$d$sbindir/brensvc" ||
  fault "brensvc does not default to $libdir/brentools/plugins"

# the unit names the installed service and has no placeholder left
unit=$d$prefix/lib/systemd/system/brensvc.service
grep -qx "ExecStart=$sbindir/brensvc" "$unit" || fault "the unit does not start $sbindir/brensvc"
! grep -q "@[A-Z_]*@" "$unit" || fault "the unit has an unfilled placeholder"
if [ -n "$analyze" ]; then
  # 9.6 without a sandbox; 3.3 with the one the unit has (only what an
  # installer needs left open)
  "$analyze" security --offline=true --threshold=40 "$unit" >"$scratch/security.txt" 2>&1 ||
    fault "the unit's exposure is above 4.0: $(tail -1 "$scratch/security.txt")"
fi

# the sample configuration is the one installed, byte for byte
cmp -s "$source/examples/tools.conf" "$d/etc/brentools/tools.conf" ||
  fault "/etc/brentools/tools.conf differs from examples/tools.conf"

# the man pages render without a warning; tools.conf(5) names every key
if [ "$manBuilt" = 1 ]; then
  for page in man8/brensvc.8 man1/brenhost.1 man5/tools.conf.5; do
    out=$scratch/$(basename "$page").txt
    if ! LC_ALL=C.UTF-8 groff -man -Tutf8 -ww "$d$mandir/$page" >"$out" 2>"$out.err" || [ -s "$out.err" ]; then
      fault "groff warns on $page: $(head -3 "$out.err")"
    fi
    if ! LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$d$mandir/$page" >"$out.man" 2>"$out.err" || [ -s "$out.err" ]; then
      fault "man -l fails on $page: $(head -3 "$out.err")"
    fi
    grep -q "^NAME" "$out.man" || fault "$page renders without a NAME section"
  done
  conf=$scratch/tools.conf.5.txt.man
  while IFS= read -r line; do
    case $line in
    \[*\]) group=${line#[} group=${group%]}
      grep -qF "[$group]" "$conf" || fault "tools.conf(5) has no section [$group]" ;;
    *=*) key=${line#\#} key=${key%%=*}
      [[ $key =~ ^[a-z][a-z0-9-]*$ ]] || continue
      grep -qE "(^|[^a-z-])$key=" "$conf" || fault "tools.conf(5) does not describe [$group] $key" ;;
    esac
  done <"$source/examples/tools.conf"
fi

# an existing configuration, or a link in its place, is left as it was
for kind in file link dangling; do
  k=$scratch/keep-$kind
  mkdir -p "$k/etc/brentools"
  case $kind in
  file) printf '[logging]\ndebug=true\n' >"$k/etc/brentools/tools.conf"
    chmod 600 "$k/etc/brentools/tools.conf" ;;
  link) printf '[logging]\ndebug=true\n' >"$k/etc/brentools/site.conf"
    ln -s site.conf "$k/etc/brentools/tools.conf" ;;
  dangling) ln -s missing.conf "$k/etc/brentools/tools.conf" ;;
  esac
  before=$(stat -c '%F %a %s %Y' "$k/etc/brentools/tools.conf"; readlink "$k/etc/brentools/tools.conf")
  install_into "$k" "$scratch/keep-$kind.log" || continue
  after=$(stat -c '%F %a %s %Y' "$k/etc/brentools/tools.conf"; readlink "$k/etc/brentools/tools.conf")
  [ "$before" = "$after" ] || fault "an existing tools.conf ($kind) was replaced"
  [ "$kind" = dangling ] || [ "$(cat "$k/etc/brentools/tools.conf")" = $'[logging]\ndebug=true' ] ||
    fault "an existing tools.conf ($kind) changed"
  [ ! -e "$k/etc/brentools/missing.conf" ] || fault "the install wrote through a dangling link"
done

if [ $faults -ne 0 ]; then
  echo "$faults fault(s)"
  exit 1
fi
if [ "$manBuilt" != 1 ]; then
  echo "man pages not built (no scdoc): their checks were skipped"
  exit 77
fi
echo "install layout as expected"
