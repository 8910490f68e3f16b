# The Wine prefixes of the Windows tests and the Windows story, sourced by
# wineRun.sh and wineHarness.sh.  A fresh prefix takes seconds to make: a
# template is made once per Wine version and recipe version, cached outside
# the checkout ($BRENTOOLS_WINE_CACHE, else /var/cache/brentools-wine),
# built under a temporary name and renamed, under a lock; each run copies it
# into a folder of its own, so that runs at the same time (other clones
# too) share nothing they change.

# a change of how the template is made makes a new one
WINE_TEMPLATE_RECIPE=1

# wine_template: the cached template's folder in $wine_template_dir; made
# when missing.  Fails with a line saying why.
wine_template() {
  local cache=${BRENTOOLS_WINE_CACHE:-/var/cache/brentools-wine} key
  key=$(printf '%s\n%s\n' "$(wine --version)" "$WINE_TEMPLATE_RECIPE" | sha256sum | cut -c1-16)
  wine_template_dir=$cache/prefix-$key
  [ -d "$wine_template_dir" ] && return 0
  mkdir -p "$cache" || { echo "FAIL: cannot make the Wine prefix cache $cache" >&2; return 1; }
  (
    flock 9
    [ -d "$wine_template_dir" ] && exit 0
    tmp=$cache/.making.$$
    rm -rf "$tmp"
    # no Mono or Gecko to offer (nothing here downloads), no menu entries
    WINEPREFIX=$tmp WINEARCH=win32 WINEDEBUG=-all \
      WINEDLLOVERRIDES="mscoree=d;mshtml=d;winemenubuilder.exe=d" wineboot -i >"$cache/.making.log" 2>&1
    # a clean end writes the registry out
    WINEPREFIX=$tmp wineserver -w
    rm -f "$tmp/dosdevices/com"* "$tmp/dosdevices/z:"
    ln -s / "$tmp/dosdevices/z:"
    mv "$tmp" "$wine_template_dir"
  ) 9>"$cache/.lock"
  [ -d "$wine_template_dir" ] ||
    { echo "FAIL: could not make the Wine prefix: $(tail -3 "$cache/.making.log")" >&2; return 1; }
}

# wine_prefix_copy DEST: a copy of the template at DEST (a folder that must
# not exist yet, or an empty one)
wine_prefix_copy() {
  wine_template || return 1
  mkdir -p "$1"
  cp -a "$wine_template_dir/." "$1/"
}
