#!/usr/bin/env bash
# The wide-area topology (tests/netns/wan.sh) checked with plain tools
# before any node runs on it: coturn answers STUN and TURN on the public
# network; home 1's NAT keeps a socket's port for every destination and
# home 2's picks a new one for each; a TURN allocation works through both
# NATs and a wrong password gets none; the public side's DHT nodes hold each
# other, and an item home 2 publishes there home 1 finds, and home 1's lookup
# ends on an honest item where two nodes answer with forged ones (a bad
# signature, another key); a UDP punch
# between home 1 and a public host goes through, and between the two homes
# it does not, until home 2's NAT keeps ports too.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/lib.sh"
. "$here/wan.sh"
probe=$here/wan_probe.py
trap wan_down EXIT
trap 'exit 1' INT TERM

wan_up "wan60_$$"
wan_start_turn
wan_start_dht
out=$WAN_DIR

home_ns() { echo "${WAN_TAG}home$1"; }
router_addr() { [ "$1" = 1 ] && echo "$WAN_RT1_ADDR" || echo "$WAN_RT2_ADDR"; }
# mapped_port LOG SERVER: the port SERVER saw in a `wan_probe.py stun` log.
mapped_port() { sed -n "s/^mapped $2 .*:\([0-9]*\)\$/\1/p" "$1"; }

# The reflexive address coturn reports is the home's router.
for h in 1 2; do
  timeout 10 ip netns exec "$(home_ns "$h")" turnutils_stunclient "$WAN_TURN_ADDR" >"$out/stun$h.log" 2>&1
  reflexive=$(sed -n 's/.*UDP reflexive addr: \([0-9.:]*\).*/\1/p' "$out/stun$h.log" | head -1)
  echo "home$h reflexive=$reflexive"
  [ "${reflexive%:*}" = "$(router_addr "$h")" ]
done

# One socket, three requests: two destinations, then the first again.
first=$WAN_TURN_ADDR:$WAN_TURN_PORT second=$WAN_TURN_ADDR2:$WAN_TURN_PORT
for h in 1 2; do
  ip netns exec "$(home_ns "$h")" "$probe" stun 40000 "$first" "$second" "$first" >"$out/map$h.log"
  mapfile -t ports < <(sed -n 's/^mapped .*:\([0-9]*\)$/\1/p' "$out/map$h.log")
  echo "home$h local_port=40000 mapped_ports=${ports[*]}"
  [ "${#ports[@]}" -eq 3 ]
  [ "${ports[0]}" = "${ports[2]}" ] # a mapping lasts
  if [ "$h" = 1 ]; then
    [ "${ports[0]}" = 40000 ] && [ "${ports[1]}" = 40000 ]
    echo "home1 nat=port-preserving"
  else
    [ "${ports[0]}" != "${ports[1]}" ]
    echo "home2 nat=symmetric"
  fi
done

# A TURN allocation through each NAT, relaying to a peer on the public side
# and back; both at once, as the client waits out its seconds.
ip netns exec "$WAN_NS_HOST" turnutils_peer -L "$WAN_HOST_ADDR" -p 3480 >"$out/peer.log" 2>&1 &
for _ in $(seq 100); do
  ip netns exec "$WAN_NS_HOST" ss -Huln "sport = 3480" | grep -q . && break
  sleep 0.05
done
uclient() {
  timeout 30 ip netns exec "$(home_ns "$1")" turnutils_uclient -v -n 10 -z 5 -c -u "$WAN_TURN_USER" -w "$2" \
    -e "$WAN_HOST_ADDR" -r 3480 "$WAN_TURN_ADDR"
}
uclient 1 "$WAN_TURN_PASSWORD" >"$out/turn1.log" 2>&1 &
turn1=$!
uclient 2 "$WAN_TURN_PASSWORD" >"$out/turn2.log" 2>&1 &
turn2=$!
refused=0
uclient 1 "not-$WAN_TURN_PASSWORD" >"$out/turn-bad.log" 2>&1 || refused=1
wait "$turn1"
wait "$turn2"
for h in 1 2; do
  relayed=$(sed -n 's/.*Received relay addr: \([0-9.:]*\).*/\1/p' "$out/turn$h.log" | head -1)
  grep -q 'tot_send_msgs=10, tot_recv_msgs=10' "$out/turn$h.log" ||
    { echo "home$h: not every relayed message came back"; tail -n 5 "$out/turn$h.log"; exit 1; }
  echo "home$h turn_relayed=$relayed echoed=10/10"
  [ "${relayed%:*}" = "$WAN_TURN_ADDR" ]
done
[ "$refused" = 1 ] && grep -q 'Cannot complete Allocation' "$out/turn-bad.log"
echo "wrong password: no allocation"

dht=$BUILD_DIR/tests/netns/vesk_netns_dht
# Lies on the DHT: besides an honest publisher on the public side, two
# nodes answer every lookup of its key with an item of a higher sequence
# number, one whose signature does not hold for that key, one signed by
# another key. A lookup from home 1 that asks both still ends on the honest
# item.
ip netns exec "${WAN_NS_DHT[0]}" "$dht" put --stay --listen "${WAN_DHT_ADDRS[0]}:$((WAN_DHT_PORT + 1))" \
  --bootstrap "$WAN_DHT_BOOTSTRAP" --salt wan/forged --value honest >"$out/honest.log" 2>&1 &
wait_for '^key=' 10 "$out/honest.log"
key=$(sed -n 's/^key=//p' "$out/honest.log")
port=$WAN_DHT_PORT
for how in bad-signature other-key; do
  ip netns exec "$WAN_NS_HOST" "$dht" node --listen "$WAN_HOST_ADDR:$port" --peers "$WAN_DHT_NODES" \
    --forge "$how" --key "$key" --salt wan/forged >"$out/forge-$how.log" 2>&1 &
  port=$((port + 1))
done
# The publisher's routing table fills and empties again while the nodes
# take the ids their external addresses give them: on a loaded machine its
# put may find no node for a while.
wait_for '^stored' 60 "$out/honest.log"
wait_for '^dht_nodes=[3-9]' 10 "$out/forge-bad-signature.log"
wait_for '^dht_nodes=[3-9]' 10 "$out/forge-other-key.log"
asked() { grep -q '^forged an answer' "$out/forge-bad-signature.log" && grep -q '^forged an answer' "$out/forge-other-key.log"; }
# Until both liars were asked (the lookup knows them from the start, but may
# have ended before it came to them).
liars=$WAN_HOST_ADDR:$WAN_DHT_PORT,$WAN_HOST_ADDR:$((WAN_DHT_PORT + 1))
for _ in 1 2 3 4 5; do
  ip netns exec "$(home_ns 1)" "$dht" get --final --bootstrap "$WAN_DHT_BOOTSTRAP" --salt wan/forged \
    --peers "$liars" --key "$key" --seconds 20 >"$out/get-forged.log" 2>&1 ||
    { cat "$out/get-forged.log"; exit 1; }
  asked && break
  sleep 0.5
done
asked || { echo "the forging nodes were never asked"; exit 1; }
echo "dht forged items (bad signature, other key): $(grep '^item' "$out/get-forged.log")"
grep -q '^item seq=[0-9]* value=honest$' "$out/get-forged.log"

# A signed item through the DHT: home 2 (behind the symmetric NAT)
# publishes, home 1 finds it. One way only: the publisher leaves a node in
# the tables that nobody reaches any more, and a later publish would wait out
# its silence (15 s), as it is among the closest of so few nodes; so this
# comes after the lookups that wait for their last answer.
ip netns exec "$(home_ns 2)" "$dht" put --bootstrap "$WAN_DHT_BOOTSTRAP" --salt wan/probe \
  --value from-home2 --seconds 20 >"$out/put.log" 2>&1 || { cat "$out/put.log"; exit 1; }
key=$(sed -n 's/^key=//p' "$out/put.log")
ip netns exec "$(home_ns 1)" "$dht" get --bootstrap "$WAN_DHT_BOOTSTRAP" --salt wan/probe \
  --key "$key" --seconds 20 >"$out/get.log" 2>&1 || { cat "$out/get.log"; exit 1; }
echo "dht home2 -> home1: $(grep '^stored' "$out/put.log"), $(grep '^item' "$out/get.log")"
grep -q '^item seq=[0-9]* value=from-home2$' "$out/get.log"

# punch NS PORT PEER: wan_probe.py punch for 2 seconds, its log in $out.
punch() { ip netns exec "$1" "$probe" punch "$2" "$3" 2 >"$out/punch-$1-$2.log" 2>&1; }
# punch_pair NS1 PORT1 TO1 NS2 PORT2 TO2: both at once; prints each result,
# succeeds if both got through.
punch_pair() {
  local one=0 two=0
  punch "$1" "$2" "$3" &
  local first=$!
  punch "$4" "$5" "$6" || two=1
  wait "$first" || one=1
  echo "  $1 -> $3: $(cat "$out/punch-$1-$2.log")"
  echo "  $4 -> $6: $(cat "$out/punch-$4-$5.log")"
  [ "$one" = 0 ] && [ "$two" = 0 ]
}

# Home 1 and a public host: each sends to where the other appears.
echo "punch home1 <-> public host:"
punch_pair "$(home_ns 1)" 40001 "$WAN_HOST_ADDR:40010" "$WAN_NS_HOST" 40010 "$WAN_RT1_ADDR:40001"
echo "punch_home1_public=ok"

# Home 2 and home 1, each to the address the other's STUN answer gave: home
# 2's NAT gives home 1 a port of its own that home 1's NAT never let in.
reflexive_of() {
  ip netns exec "$(home_ns "$1")" "$probe" stun "$2" "$first" >"$out/refl-$1-$2.log"
  echo "$(router_addr "$1"):$(mapped_port "$out/refl-$1-$2.log" "$first")"
}
m1=$(reflexive_of 1 40002)
m2=$(reflexive_of 2 40003)
echo "punch home2 <-> home1 (home1 at $m1, home2 at $m2):"
if punch_pair "$(home_ns 1)" 40002 "$m2" "$(home_ns 2)" 40003 "$m1"; then
  echo "a punch through the symmetric NAT went through"
  exit 1
fi
echo "punch_home2_home1=failed (symmetric NAT)"

# The same with home 2's NAT keeping ports: now it goes through, so the
# failure above was the NAT's doing, and wan_nat_mode switches it.
wan_nat_mode 2 preserving
m2=$(reflexive_of 2 40004)
echo "home2 nat=port-preserving now, at $m2:"
punch_pair "$(home_ns 1)" 40005 "$m2" "$(home_ns 2)" 40004 "$WAN_RT1_ADDR:40005"
echo "punch_home2_home1_preserving=ok"
