#!/usr/bin/env bash
# The bash completion of brenctl, brenhost and brenstore, as bash-completion
# loads it (the file named after the command, sourced into a plain bash):
# each file loads without a word on stderr and binds its command; every long
# option that the program's own --help lists is offered after "--"; and the
# values of the options that have a fixed set, files or folders.  Prints one
# line per fault and exits 1 when there was any.
set -uo pipefail

completions=$1 brenctl=$2 brenhost=$3 brenstore=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pt-completion.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

# complete TOOL WORD...: what the completion offers for the last word, one a
# line (bash splits "--option=value" at the "=", as it does when typing)
complete_words() {
  local tool=$1
  shift
  (cd "$scratch/files" && bash --norc --noprofile -c '
    source "$1" || exit 1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    fn=$(complete -p "${COMP_WORDS[0]}" | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$completions/$tool" "$tool" "$@")
}

# the long options a --help lists
help_options() { "$@" --help 2>&1 | grep -oE '^ +(-[a-z], )?--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u; }

for tool in brenctl brenhost brenstore; do
  file=$completions/$tool
  [ -f "$file" ] || { fault "no completion file $file"; continue; }
  err=$(bash --norc --noprofile -c 'source "$1" && complete -p "$2"' bash "$file" "$tool" 2>&1 >/dev/null)
  [ -z "$err" ] || fault "$tool's completion does not load quietly: $err"
  bash --norc --noprofile -c 'source "$1" && complete -p "$2"' bash "$file" "$tool" >/dev/null 2>&1 ||
    fault "$tool's completion binds no function to $tool"
done

# every long option of --help after "--"
mkdir -p "$scratch/files"
cases=(
  "brenctl|$brenctl|brenctl --"
  "brenhost|$brenhost|brenhost --"
  "brenstore|$brenstore publish|brenstore publish --"
)
for c in "${cases[@]}"; do
  IFS='|' read -r tool program words <<<"$c"
  read -ra help <<<"$program"
  read -ra line <<<"$words"
  listed=$(help_options "${help[@]}")
  [ -n "$listed" ] || { fault "$program --help lists no option"; continue; }
  offered=$(complete_words "$tool" "${line[@]:1}" | sort -u)
  missing=$(comm -23 <(echo "$listed") <(echo "$offered"))
  [ -z "$missing" ] || fault "'$words' does not offer what $program --help lists: $(tr '\n' ' ' <<<"$missing")"
  extra=$(comm -13 <(echo "$listed") <(echo "$offered"))
  [ -z "$extra" ] || fault "'$words' offers options $program --help does not list: $(tr '\n' ' ' <<<"$extra")"
done

# values: a word typed so far, what must be offered (all of it, and only it;
# "" for nothing at all; @ is the empty word being completed)
mkdir -p "$scratch/files/store.d" "$scratch/files/keys"
touch "$scratch/files/sample.conf" "$scratch/files/keys/signing.pem" "$scratch/files/keys/notes.txt"
values=(
  "brenctl|brenctl @|status"
  "brenctl|brenctl st|status"
  "brenctl|brenctl status @|"
  "brenctl|brenctl --j|--json"
  "brenhost|brenhost --pantrel @|off on"
  "brenhost|brenhost --pantrel = o|off on"
  "brenhost|brenhost --pantrel =|off on"
  "brenhost|brenhost --poweron-policy e|enabled"
  "brenhost|brenhost --store s|store.d"
  "brenhost|brenhost --store = s|store.d"
  "brenhost|brenhost --transcript sa|sample.conf"
  "brenhost|brenhost --host-version @|"
  "brenhost|brenhost --store-p|--store-port"
  "brenstore|brenstore @|--help --version publish"
  "brenstore|brenstore p|publish"
  "brenstore|brenstore publish --store s|store.d"
  "brenstore|brenstore publish --key keys/|keys/signing.pem"
  "brenstore|brenstore publish --cert = keys/|keys/signing.pem"
  "brenstore|brenstore publish --version @|"
  "brenstore|brenstore publish --include|--include-cert"
)
for v in "${values[@]}"; do
  IFS='|' read -r tool words want <<<"$v"
  read -ra line <<<"$words"
  [ "${line[-1]}" != @ ] || line[-1]=
  got=$(complete_words "$tool" "${line[@]:1}" | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || fault "'$words' offers '$got', expected '$want'"
done

if [ $faults -ne 0 ]; then
  echo "$faults fault(s)"
  exit 1
fi
echo "completion as expected"
