#!/usr/bin/env bash
# Installs the build into fresh DESTDIRs and checks the result; prints one
# line per fault and exits 1 when there was any.
set -uo pipefail

cmake=$1 build=$2 source=$3 prefix=$4 libdir=$5 sbindir=$6 bindir=$7 mandir=$8
version=$9 major=${10} manBuilt=${11} analyze=${12} libexecdir=${13} unitdir=${14}
udevdir=${15} datadir=${16}

# relative install folders hang below the prefix
full() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
libdir=$(full "$libdir") sbindir=$(full "$sbindir") bindir=$(full "$bindir") mandir=$(full "$mandir")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pt-install.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

install_into() { # DESTDIR LOG [cmake --install options]
  local dest=$1 log=$2
  shift 2
  if ! DESTDIR=$dest "$cmake" --install "$build" "$@" >"$log" 2>&1; then
    cat "$log"
    fault "cmake --install $* into $dest failed"
    return 1
  fi
}

d=$scratch/fresh
install_into "$d" "$scratch/fresh.log" || exit 1

# the private library folders: the guest's, and the host-side programs' own
guestlib=$libdir/brentools hostlib=$libdir/brentools-host
# path, mode (shared objects are not executables: 644, as Debian has them),
# per install component
guest=(
  "$sbindir/brensvc 755"
  "$bindir/brenctl 755"
  "$guestlib/plugins/libpantrelUpgrade.so 644"
  "$guestlib/libbrentools.so.$version 644"
  "$guestlib/libwincompat.so.$version 644"
  "$(full "$unitdir")/brensvc.service 644"
  "$(full "$udevdir")/60-brensvc-port.rules 644"
  "$(full "$datadir")/bash-completion/completions/brenctl 644"
  "/etc/brentools/tools.conf 644"
)
host=(
  "$bindir/brenhost 755"
  "$bindir/brenstore 755"
  "$hostlib/libbrentools.so.$version 644"
  "$hostlib/libwincompat.so.$version 644"
  "$(full "$libexecdir")/brentools/brentools-installer 755"
  "$(full "$datadir")/bash-completion/completions/brenhost 644"
  "$(full "$datadir")/bash-completion/completions/brenstore 644"
)
if [ "$manBuilt" = 1 ]; then
  guest+=("$mandir/man8/brensvc.8 644" "$mandir/man1/brenctl.1 644" "$mandir/man5/tools.conf.5 644")
  host+=("$mandir/man1/brenhost.1 644" "$mandir/man1/brenstore.1 644")
fi
expected=("${guest[@]}" "${host[@]}")
for e in "${expected[@]}"; do
  path=${e% *} mode=${e##* }
  if [ ! -f "$d$path" ] || [ -L "$d$path" ]; then
    fault "missing or not a regular file: $path"
  elif [ "$(stat -c %a "$d$path")" != "$mode" ]; then
    fault "$path has mode $(stat -c %a "$d$path"), expected $mode"
  fi
done

# versioned libraries: the ABI link, the SONAME, no bare .so link, nothing
# of ours in the public library folder
for dir in "$guestlib" "$hostlib"; do
  for lib in brentools wincompat; do
    link=$d$dir/lib$lib.so.$major
    [ "$(readlink "$link")" = "lib$lib.so.$version" ] || fault "$link does not point to lib$lib.so.$version"
    soname=$(readelf -d "$d$dir/lib$lib.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$lib.so.$major" ] || fault "lib$lib's SONAME is '$soname', expected lib$lib.so.$major"
    [ ! -e "$d$dir/lib$lib.so" ] || fault "$dir/lib$lib.so (a development link) was installed"
  done
done
public=$(find "$d$libdir" -maxdepth 1 -name 'lib*.so*' -printf '%f ')
[ -z "$public" ] || fault "libraries in the public folder $libdir: $public"

# each program finds the private libraries of its own side through a
# RUNPATH relative to itself ($ORIGIN), so the tree works wherever it lands
runpaths=(
  "$sbindir/brensvc $guestlib"
  "$bindir/brenctl $guestlib"
  "$guestlib/plugins/libpantrelUpgrade.so $guestlib"
  "$guestlib/libbrentools.so.$version $guestlib"
  "$hostlib/libbrentools.so.$version $hostlib"
  "$bindir/brenhost $hostlib"
  "$bindir/brenstore $hostlib"
)
for r in "${runpaths[@]}"; do
  bin=${r% *} want=${r##* }
  rp=$(readelf -d "$d$bin" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  if [[ $rp != '$ORIGIN'* ]] || [[ $rp == *:* ]]; then
    fault "$bin has RUNPATH '$rp', expected one folder relative to \$ORIGIN"
  elif [ "$(realpath -m "$(dirname "$bin")/${rp#\$ORIGIN}")" != "$(realpath -m "$want")" ]; then
    fault "$bin's RUNPATH $rp leads elsewhere than $want"
  fi
done
for bin in "$sbindir/brensvc" "$bindir/brenctl" "$bindir/brenhost" "$bindir/brenstore" "$guestlib/plugins/libpantrelUpgrade.so"; do
  ours=$(readelf -d "$d$bin" | sed -n 's/.*(NEEDED).*\[\(lib\(brentools\|wincompat\)\.so[^]]*\)\]/\1/p')
  [ -n "$ours" ] || fault "$bin needs neither libbrentools nor libwincompat"
  for n in $ours; do
    [[ $n == *.so.$major ]] || fault "$bin needs $n, not a lib*.so.$major"
  done
  ! readelf -d "$d$bin" | grep -E "R(UN)?PATH" | grep -qF "$build" ||
    fault "$bin still searches the build folder for libraries"
done

# the installed programs run from the installed libraries, found through
# their RUNPATH alone
for prog in "$sbindir/brensvc" "$bindir/brenctl" "$bindir/brenhost" "$bindir/brenstore"; do
  env -u LD_LIBRARY_PATH "$d$prog" --help >"$scratch/help.txt" 2>&1 ||
    fault "$prog --help failed with the installed libraries: $(head -3 "$scratch/help.txt")"
done

# brensvc's default plug-in folder is where the plug-in went
grep -qaF "$guestlib/plugins" "$d$sbindir/brensvc" ||
  fault "brensvc does not default to $guestlib/plugins"

# each component installs its own side and nothing else; together they are
# the whole install
listing() { (cd "$1" && find . ! -type d | sed 's|^\.||' | sort); }
wanted() { for e in "$@"; do echo "${e% *}"; done; for lib in brentools wincompat; do
  for e in "$@"; do case ${e% *} in */lib$lib.so.$version) echo "${e% *}" | sed "s|\.$version\$|.$major|" ;; esac; done
done | sort; }
for c in guest host; do
  declare -n files=$c
  install_into "$scratch/$c" "$scratch/$c.log" --component "$c" || continue
  diff <(wanted "${files[@]}" | sort) <(listing "$scratch/$c") >"$scratch/$c.diff" ||
    fault "the $c component installs other files than its own: $(grep '^[<>]' "$scratch/$c.diff" | head -5 | tr '\n' ' ')"
done
diff <(wanted "${expected[@]}" | sort) <(listing "$d") >"$scratch/all.diff" ||
  fault "the whole install holds other files than both components: $(grep '^[<>]' "$scratch/all.diff" | head -5 | tr '\n' ' ')"

# an install into another prefix than the configured one stops before the
# first file with one line that says why; the configured one, spelled
# differently, is the same prefix
for c in "" guest host; do
  o=$scratch/other-${c:-all}
  if DESTDIR=$o "$cmake" --install "$build" --prefix "$scratch/elsewhere" ${c:+--component "$c"} \
      >"$o.log" 2>&1; then
    fault "an install${c:+ of $c} into another prefix succeeded"
  fi
  grep -qx " *this build is configured for the prefix $prefix and cannot install into $scratch/elsewhere; configure it with -DCMAKE_INSTALL_PREFIX=$scratch/elsewhere instead" "$o.log" ||
    fault "an install${c:+ of $c} into another prefix did not say why in one line: $(tr '\n' ' ' <"$o.log")"
  [ ! -e "$o" ] || fault "an install${c:+ of $c} into another prefix left files: $(find "$o" ! -type d | head -3)"
done
install_into "$scratch/same" "$scratch/same.log" --prefix "$prefix//" --component host &&
  [ -f "$scratch/same$bindir/brenhost" ] || fault "an install with --prefix $prefix// did not install brenhost"

# the unit names the installed service and has no placeholder left
unit=$d$(full "$unitdir")/brensvc.service
grep -qx "ExecStart=$sbindir/brensvc" "$unit" || fault "the unit does not start $sbindir/brensvc"
! grep -q "@[A-Z_]*@" "$unit" || fault "the unit has an unfilled placeholder"
# the virtual machine's port comes into the sandbox without a drop-in
grep -qx "BindPaths=-/dev/virtio-ports/org.brennic.tools.0" "$unit" ||
  fault "the unit does not let the virtual machine's port into its private /dev"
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
  for page in man8/brensvc.8 man1/brenctl.1 man1/brenhost.1 man1/brenstore.1 man5/tools.conf.5; do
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
