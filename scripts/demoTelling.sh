# How the demos tell their story, sourced by scripts/demo and by the story in
# a booted guest (tests/guest/demoStory.sh): chapter titles, what the guest
# told the host as brenhost's console printed it, the trust code by its
# name, the summary.  Expects $console (brenhost's console output) and
# $from_console (its first line of the current chapter).
declare -a summary=()

say() { printf '\n== %s\n' "$*"; }
note() { summary+=("$(printf '%-44s %s' "$1" "$2")"); }

# What the guest told the host since the last mark, one line each, as the
# host's console names it ("hyx.tools.set_install_state 2 (downloading)"),
# with the console's progress of the store's downloads
told_host() {
  local q='"((\\.|[^"\\])*)"' # a quoted text of the console, with its escapes
  tail -n +"$from_console" "$console" | grep -E '^(from-guest |downloading [0-9]+%$)' |
    grep -v 'pantrel.query_state\|brencheck' |
    sed -E -e "s/^from-guest $q (\\([^)]*\\) )?-> (ok|fail) $q \\((.*)\\)\$/   guest -> host  \\1 \\3<- \"\\5\" (\\7)/" \
           -e "s/^from-guest $q (\\([^)]*\\) )?-> .*/   guest -> host  \\1 \\3/" \
           -e 's/^(downloading .*)/   host store     \1/' -e 's/ +$//' || true
}
# "1 started, 2 downloading, 3 launching": the install states since the mark
install_states() {
  tail -n +"$from_console" "$console" | grep -oE 'set_install_state [0-9]+" \([^)]*\)' |
    sed -E 's/set_install_state ([0-9]+)" \((.*)\)/\1 \2/' | paste -sd, - | sed 's/,/, /g'
}
# the version status the run since the mark reported at its end (a timer
# check may follow it): "9 (undetermined)"
reported_version_status() {
  tail -n +"$from_console" "$console" | grep -oE 'set_(version_status|install_state) [0-9]+" \([^)]*\)' |
    awk '/install_state 0/ {exit} /version_status/ {s=$0; sub(/^[^ ]* /, "", s); sub(/"/, "", s)} END {print s}'
}

# "0x80096010 TRUST_E_BAD_DIGEST": the trust code of the service's line
# "Trust verification failed ..." ($1), by its name as lib/wincompat declares it
trust_refusal() {
  local code name
  code=$(grep -oE 'result: 0x[0-9A-Fa-f]+' <<<"$1" | cut -d' ' -f2 || true)
  name=$(grep -oiE "define [A-Z_]+ \(\(HRESULT\)${code}u\)" \
    "$(dirname "${BASH_SOURCE[0]}")/../lib/wincompat/include/wincompat/wintrust.h" |
    awk '{print $2}' | head -1 || true)
  echo "$code${name:+ $name}"
}

# the summary, then the number of installer runs recorded ($1); the verdict
# is the caller's
summarize() {
  say "Summary"
  [ ${#summary[@]} -eq 0 ] || printf '   %s\n' "${summary[@]}"
  echo "   installer runs recorded: $1"
}
