#!/usr/bin/env bash
# The plug-in DLL as objdump reads it: a PE32 image for i386, marked a DLL,
# whose export table holds ToolsOnLoad and nothing else.
set -euo pipefail
objdump=$1
dll=$2
out=$("$objdump" -p "$dll")
fail() { echo "FAULT: $dll: $*"; echo "$out" | head -40; exit 1; }
grep -q 'file format pei-i386' <<<"$out" || fail "not a PE32 (i386) image"
grep -qE '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$out" || fail "no PE32 optional header"
grep -qE '^Characteristics[[:space:]]+0x[0-9a-f]+' <<<"$out" || fail "no characteristics"
chars=$(awk '/^Characteristics/ {print $2; exit}' <<<"$out")
(( (chars & 0x2000) != 0 )) || fail "characteristics $chars lack IMAGE_FILE_DLL"
(( (chars & 0x0100) != 0 )) || fail "characteristics $chars lack IMAGE_FILE_32BIT_MACHINE"
# the name pointer table: one "[N] name" line per export
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$out" | grep -E '^\s*\[\s*[0-9]+\]' \
  | awk '{print $NF}')
[ "$exports" = "ToolsOnLoad" ] || fail "exports are [$(tr '\n' ' ' <<<"$exports")], not ToolsOnLoad alone"
echo "ok: $dll is a PE32 (i386) DLL exporting ToolsOnLoad alone"
