#!/usr/bin/env bash
# Two endpoints find each other by node id alone (local discovery over the
# bridge), then 100 MiB cross one stream intact while the receiver's input
# hook drops 1 % of the UDP datagrams from the sender's addresses.
set -euo pipefail
tool=$BUILD_DIR/bench/peernet/peernet_transfer
bytes=$((100 * 1024 * 1024))
out=$(mktemp -d)
# Whatever fails, show what both sides said. The loss goes with the case:
# left in place, it would drop 1 % of every later case's datagrams.
trap 'rc=$?; ip netns exec "$NS_B" nft delete table inet peernet_loss 2>/dev/null || true
  [ $rc -eq 0 ] || { echo "exit $rc"; cat "$out"/* 2>/dev/null; }; rm -rf "$out"' EXIT

ip netns exec "$NS_B" nft -f - <<NFT
table inet peernet_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr $ADDR_A meta l4proto udp numgen random mod 100 < 1 counter drop
    ip6 saddr $ADDR6_A meta l4proto udp numgen random mod 100 < 1 counter drop
  }
}
NFT

ip netns exec "$NS_B" "$tool" serve --bytes "$bytes" >"$out/server" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q '^port=' "$out/server" && break; sleep 0.05; done
node_id=$(sed -n 's/^node_id=//p' "$out/server")
[ -n "$node_id" ] || { cat "$out/server"; exit 1; }
timeout 120 ip netns exec "$NS_A" "$tool" send --to "$node_id" --bytes "$bytes" >"$out/sender" 2>&1
# Past the idle timeout: a lost close (and the packet that would have asked
# for it again) leaves the server waiting that long.
timeout 45 tail --pid="$server" -f /dev/null
wait "$server"
cat "$out/sender" "$out/server"
grep -q '^intact=1$' "$out/server"
grep -q "^received_bytes=$bytes\$" "$out/server"
# The loss really happened.
dropped=$(ip netns exec "$NS_B" nft list table inet peernet_loss |
  sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
echo "dropped_datagrams=$dropped"
[ "$dropped" -gt 0 ]
