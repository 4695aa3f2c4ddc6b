#!/usr/bin/env bash
# Two peer nodes find each other by node id alone (no address given, local
# discovery over the bridge), keep a control channel and exchange pings.
# Cutting the link (both input hooks drop everything) makes the read job end
# the channel within the endpoint's idle timeout; restoring it lets a new dial
# by node id succeed.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
tool=$BUILD_DIR/tests/netns/vesk_netns_node
out=$(mktemp -d)
acceptor=
dialer=
finish() {
  [ -n "$dialer" ] && kill "$dialer" 2>/dev/null || true
  [ -n "$acceptor" ] && kill "$acceptor" 2>/dev/null || true
  heal_link_if_cut
  rm -rf "$out"
}
trap finish EXIT

# Waits up to $2 seconds for a line matching $1 in file $3.
wait_for() {
  for _ in $(seq $(($2 * 20))); do
    grep -q "$1" "$3" && return 0
    grep -q '^FAIL' "$3" && break
    sleep 0.05
  done
  echo "--- no \"$1\" in $3:"; cat "$3"; return 1
}

ip netns exec "$NS_A" "$tool" accept "$out/a.id" >"$out/a.log" 2>&1 &
acceptor=$!
wait_for '^accepting' 10 "$out/a.log"
peer=$(cat "$out/a.id")

mkfifo "$out/control"
ip netns exec "$NS_B" "$tool" dial "$peer" <"$out/control" >"$out/b.log" 2>&1 &
dialer=$!
exec 3>"$out/control"

wait_for '^exchanged$' 40 "$out/b.log"
wait_for '^ping 3$' 5 "$out/a.log"

cut_link
echo cut >&3
wait_for '^offline after' 20 "$out/b.log"

heal_link
echo restore >&3
wait_for '^PASS$' 60 "$out/b.log"
wait "$dialer"
dialer=
exec 3>&-
cat "$out/b.log"
echo "--- acceptor:"
cat "$out/a.log"
# The acceptor saw both channels come up and the first one end.
[ "$(grep -c '^presence online' "$out/a.log")" -ge 2 ]
grep -q '^presence offline' "$out/a.log"
