#!/usr/bin/env bash
# The Windows host channel alone (portProbe.exe under Wine) against
# brenhost --chardev over COM5: every byte value goes both ways unchanged
# in the frames (a request with its reply, host commands with theirs); two
# rounds, each with a host of its own (socat ends with its host).
source "$(dirname "$0")/wineHarness.sh"
win_begin PortChannel

hex() { od -An -v -tx1 | tr -d ' \n'; }
every=$(for i in $(seq 0 255); do printf "\\\\x%02x" "$i"; done)
every_hex=$(printf "$every" | hex)

for round in 1 2; do
  win_start_host --exec "send hello $round; send probe.quit"
  wine "$WIN_BIN/portProbe.exe" '\\.\COM5' >"$run/probe-$round.out" 2>"$run/probe-$round.err" ||
    win_fail "round $round: the probe ended with $?: $(cat "$run/probe-$round.out" "$run/probe-$round.err")"
  out=$(tr -d '\r' <"$run/probe-$round.out")
  # host to guest: the commands as sent
  grep -qx "command $(printf 'hello %s' "$round" | hex)" <<<"$out" || win_fail "round $round: the command did not arrive whole: $out"
  grep -qx "command $(printf 'probe.quit' | hex)" <<<"$out" || win_fail "round $round: no probe.quit: $out"
  # guest to host and back: the host's failure reply to an unknown message
  grep -qx "reply 0 $(printf 'Unknown command' | hex)" <<<"$out" || win_fail "round $round: the reply did not come back: $out"
  # the host's transcript holds the guest's bytes exactly (JSON \u escapes)
  python3 - "$transcript" "$every_hex" <<'PY' || win_fail "round $round: the bytes did not cross unchanged"
import json, sys
every = bytes.fromhex(sys.argv[2])
def raw(text):  # the transcript writes a byte that is not UTF-8 as \u00XX
    out = bytearray()
    for ch in text:
        out += ch.encode() if ord(ch) >= 0x100 or ord(ch) < 0x80 else bytes([ord(ch)])
    return bytes(out)
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sent = [l for l in lines if l.get("dir") == "from-guest"]
assert any(raw(l["text"]) == b"probe " + every for l in sent), "request"
back = [l for l in lines if l.get("dir") == "to-guest" and l.get("reply") is not None]
assert any(raw(l["reply"]) == b"echo probe.quit" + every for l in back), "reply"
PY
  win_stop_host
done
echo "PortChannel: every byte value both ways, in two rounds"
