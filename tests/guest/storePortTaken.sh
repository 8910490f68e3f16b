#!/usr/bin/env bash
# The port the harness picks for the store is taken by another program (as
# on a machine where other suites run): nginx cannot bind it and ends, and
# guest_start_store must try another port, not hand out a store that is not
# there.  No guest is booted.
source "$(dirname "$0")/guestHarness.sh"
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] ||
  guest_skip "nginx is not installed (scripts/setup-deps installs it)"

run=$(mktemp -d)
holder=""
cleanup() {
  local status=$?
  set +e
  [ -z "${nginx_pid:-}" ] || { kill -QUIT "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; }
  [ -z "$holder" ] || { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; }
  rm -rf "$run"
  exit $status
}
trap cleanup EXIT
mkdir -p "$run"/{store,nginx/temp,keys}

# the first port guest_start_store picks after this seed, held by a listener
# (already taken by someone else is as good)
seed=4711
RANDOM=$seed
guest_pick_port
taken=$picked_port
python3 -c '
import socket, sys, time
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
except OSError:
    pass
print("held", flush=True)
time.sleep(600)
' "$taken" >"$run/holder.out" &
holder=$!
guest_wait 10 grep -q held "$run/holder.out" || guest_fail "the port holder did not start"

RANDOM=$seed
guest_start_store
[ "$store_port" != "$taken" ] || guest_fail "the store was given the taken port $taken"
alive "$nginx_pid" || guest_fail "guest_start_store returned, but nginx has ended: $(tail -2 "$run/nginx/error.log")"
collection=/brennic/apps/brentools/windows32/metadata.json
got=$(curl -fsS --max-time 10 "${store_url%/}$collection") || guest_fail "the store at $store_url does not serve $collection"
[ "$got" = "$(cat "$run/store$collection")" ] || guest_fail "the store at $store_url serves another $collection: $got"
echo "store port taken: $taken was in use, the store serves at $store_url"
