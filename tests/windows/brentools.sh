#!/usr/bin/env bash
# brentools.dll under Wine: what the test program needs from the Linux side
# first, made in a folder of this run's own: a signer and another CA made by
# openssl, a payload signed by the kernel's sign-file, a damaged copy, an
# unsigned one, and a loopback HTTP server (Python's) that serves them to
# the store transfer over Schannel's libcurl.
set -euo pipefail
program=$1
sign_file=/usr/lib/linux-kbuild-6.1/scripts/sign-file
[ -x "$sign_file" ] || { echo "FAULT: $sign_file is missing (scripts/setup-deps installs linux-kbuild-6.1)"; exit 1; }
work=$(mktemp -d "${PT_WINE_PREFIX_ROOT:?}/brentools.XXXXXX")
server=""
cleanup() {
  local status=$?
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
cd "$work"
cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=$1" -days 2 -keyout "$1.key" -out "$1.pem" \
    -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning 2>/dev/null
}
cert pt-win-signer
cert pt-win-other
head -c 300000 /dev/urandom >plain.bin
cp plain.bin signed.bin
"$sign_file" sha256 pt-win-signer.key pt-win-signer.pem signed.bin
cp signed.bin tampered.bin
printf '\x5a' | dd of=tampered.bin bs=1 seek=1000 conv=notrunc status=none
mkdir store
# a base for downloads that everyone may change
mkdir -m 0777 open-base
chmod 0777 open-base
printf 'MZ' >open-base/setup.exe
cp signed.bin store/installer.bin

python3 -u -m http.server 0 --bind 127.0.0.1 --directory store >server.log 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' server.log | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "FAULT: the HTTP server did not start"; cat server.log; exit 1; }

win() { echo "Z:$(tr / '\\' <<<"$1")"; }
export PT_WIN_ANCHORS=$(win "$work/pt-win-signer.pem")
export PT_WIN_OTHER_ANCHORS=$(win "$work/pt-win-other.pem")
export PT_WIN_SIGNED=$(win "$work/signed.bin")
export PT_WIN_TAMPERED=$(win "$work/tampered.bin")
export PT_WIN_PLAIN=$(win "$work/plain.bin")
export PT_WIN_OPEN_BASE=$(win "$work/open-base")
export PT_WIN_STORE_URL="http://127.0.0.1:$port/"
export PT_WIN_STORE_SIZE=$(stat -c %s store/installer.bin)
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-}
# Wine hands the variables on to the Windows program
wine "$program"
