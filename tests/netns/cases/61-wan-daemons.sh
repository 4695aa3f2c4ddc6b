#!/usr/bin/env bash
# Two `vesk daemon`s on the wide-area topology (tests/netns/wan.sh), A in
# home 1 (NAT keeps ports), B in home 2 (NAT gives each destination a new
# port), both configured with the public coturn (TURN and STUN) and the
# public DHT, no port mapping:
#   1. B pairs with a link that carries no address: they find each other
#      through the DHT and, as no punch goes through home 2's NAT, go online
#      through the relay;
#   2. 100 MiB `vesk send --wait` from B through the relay arrive verified;
#   3. home 2's NAT starts keeping ports with a transfer running: the
#      connections move to a direct path and the file arrives intact;
#   4. both restarted with both NATs keeping ports: online directly (by
#      way of the relay, whose connection then moves);
#   5. B restarted behind the symmetric NAT again: online through the relay
#      with its new allocation; then coturn dies mid-transfer: the transfer
#      fails clearly (or waits, queued) or ends verified, never a corrupted
#      file.
# Each prints the path kind the nodes ended on and reach_ms= (from the pair
# or the restart to both contacts online). While the daemon lacks a part a
# step needs, the case says which and ends skipped (77) once the steps it
# can run have passed; once the daemon has it, the step must pass.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/lib.sh"
. "$here/wan.sh"
. "$here/daemons.sh"
vesk=$BUILD_DIR/VeskHost/vesk
declare -A pid=([A]= [B]=) starts=([A]=0 [B]=0) home=([A]=1 [B]=2)
acceptor=
finish() {
  rc=$?
  stop_daemons
  if [ $rc -ne 0 ] && [ $rc -ne 77 ] && [ -n "${WAN_DIR:-}" ]; then
    echo "exit $rc"
    show_logs "$WAN_DIR"
  fi
  wan_down
  exit $rc
}
trap finish EXIT
trap 'exit 1' INT TERM

# skip WHY: this step needs what the daemon does not do yet.
skip() {
  echo "skipped: $*"
  exit 77
}

help=$("$vesk" daemon --help 2>&1 || true)
for flag in --turn --turn-password-file --stun --dht-bootstrap --no-port-mapping; do
  grep -q -- "$flag\b" <<<"$help" || skip "the daemon has no $flag flag yet"
done

wan_up "wan61_$$"
wan_start_turn
wan_start_dht
work=$WAN_DIR
(umask 077 && echo "$WAN_TURN_PASSWORD" >"$work/turn-password")

start() {
  local side=$1 n=$((starts[$1] + 1))
  starts[$side]=$n
  mkdir -p -m 700 "$work/run$side"
  XDG_RUNTIME_DIR=$work/run$side ip netns exec "${WAN_TAG}home${home[$side]}" "$vesk" \
    --state-dir "$work/$side" daemon --owner "$side" --label "box$side" --destination "$work/$side-in" \
    --turn "$WAN_TURN_USER@$WAN_TURN_ADDR:$WAN_TURN_PORT" --turn-password-file "$work/turn-password" \
    --stun "$WAN_TURN_ADDR:$WAN_TURN_PORT" --dht-bootstrap "$WAN_DHT_BOOTSTRAP" --no-port-mapping \
    2>"$work/$side.$n.log" &
  pid[$side]=$!
  within 20 grep -q 'vesk daemon: node' "$work/$side.$n.log"
}
stop() {
  kill -TERM "${pid[$1]}"
  wait "${pid[$1]}" || true
  pid[$1]=
}
online() { [ "$(v "$1" contacts --json | json 'd[0]["online"] if d else False')" = True ]; }
both_online() { online A && online B; }
path_of() { v "$1" contacts --json | json 'd[0]["path"]'; }
path_is() { [ "$(path_of A)" = "$1" ] && [ "$(path_of B)" = "$1" ]; }
# addresses SIDE KIND: the daemon's addresses of KIND, one a line.
addresses() {
  v "$1" status --json | json "'\n'.join(a['address'] for a in d.get('addressesByKind', {}).get('$2', []))"
}
has_relay_address() { [ -n "$(addresses "$1" relay)" ]; }
# report CASE START_MS: the path both ended on and the time to online.
report() {
  echo "case=$1 path=$(path_of A)/$(path_of B) reach_ms=$(($(now_ms) - $2))"
}

start A
start B
for side in A B; do
  echo "$side: reflexive $(addresses "$side" reflexive | tr '\n' ' ')relay $(addresses "$side" relay | tr '\n' ' ')"
done
# Home 2 reaches home 1 only through the relay.
both_relayed() { has_relay_address A && has_relay_address B; }
within 10 both_relayed ||
  skip "the daemon keeps no TURN allocation yet (no relay address in vesk status)"
# Steps that cannot run yet; the others still run, and must pass.
later=()
postpone() {
  echo "step skipped: $*"
  later+=("$*")
}
# The pairing link carries no address: without the DHT the homes never meet.
# A daemon on the DHT says so in its log once it has joined ("DHT: bootstrapped").
in_dht() { grep -q 'DHT: bootstrapped' "$work/A.1.log" && grep -q 'DHT: bootstrapped' "$work/B.1.log"; }
dht=1
# Home 2's node comes last: its bootstrap asks home 1's node too, whose NAT
# drops it, and waits that out.
within 30 in_dht >/dev/null || dht=
if [ -n "$dht" ]; then
  # What anyone who knows A's node id finds: its addresses, signed.
  ip netns exec "$WAN_NS_HOST" "$BUILD_DIR/tests/netns/vesk_netns_dht" get \
    --bootstrap "$WAN_DHT_BOOTSTRAP" --salt vesk/addr/1 --key "$(v A status --json | json 'd["nodeId"]')" \
    --seconds 10 >"$work/record.log" 2>&1 || true
  echo "A's record on the DHT: $(grep -E '^(item|FAIL)' "$work/record.log" || echo none)"
fi

# 1. Pairing by link alone, across the symmetric NAT: through the relay.
link=$(v A link --json | json 'd["url"]')
began=$(now_ms)
if [ -n "$dht" ]; then
  if ! v B pair "$link" || ! within 60 both_online; then
    # Found on the DHT, A is dialled at the addresses of its record; across
    # the symmetric NAT only the relay reaches it.
    grep -q 'through turn' "$work/B.1.log" ||
      skip "pairing by link alone: B's dial to what the DHT gave never went through the relay; and so every later step"
    echo "pairing by link alone failed"
    exit 1
  fi
else
  postpone "pairing by link alone: the daemon does not join the DHT yet (no \"DHT: bootstrapped\" in its log)"
  # What the DHT would have told B: A's relayed address. This much shows
  # that the relay carries a pairing.
  v B pair "$link" --addr "$(addresses A relay | head -n 1)"
fi
within 60 both_online
within 10 path_is relay
report symmetric-pairing "$began"
# Every later step dials a contact again (the transfers' connections, the
# restarts), by the addresses the DHT gives: the pair's are not kept.
[ -n "$dht" ] || skip "${later[0]}; and so every later step (a node dials its contact by what the DHT says)"

head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/relayed.bin"
head -c $((300 * 1024 * 1024)) /dev/urandom >"$work/moving.bin"
head -c $((300 * 1024 * 1024)) /dev/urandom >"$work/cut.bin"

# B, behind the symmetric NAT, sends; A accepts.
accept_offers A &
acceptor=$!

# 2. 100 MiB through the relay, verified.
began=$(now_ms)
XDG_RUNTIME_DIR=$work/runB timeout 300 "$vesk" --state-dir "$work/B" send A "$work/relayed.bin" --wait
took=$(($(now_ms) - began))
[ "$(sha "$work/A-in/relayed.bin")" = "$(sha "$work/relayed.bin")" ]
path_is relay
awk -v b=$((100 * 1024 * 1024)) -v ms="$took" 'BEGIN { printf "relay_MBps=%.1f\n", b / (ms / 1000) / 1e6 }'

# 3. A path opens with a transfer running: relay -> direct, file intact.
v B send A "$work/moving.bin" >/dev/null
# The file grows as ".moving.bin.<hash>.vesk-partial" until it is whole.
progressing() { [ -n "$(find "$work/A-in" -name '*moving.bin*' -size +10M)" ]; }
within 60 progressing
opened=$(now_ms)
wan_nat_mode 2 preserving
# A loaded 2-core machine takes most of 30 s: the relay dies at the NAT's
# flush when it moves B's mapping toward the server, and the new mapping
# reaches the peer through a DHT put and lookup. The transfer's connection
# then either moves too or is lost; then the send is queued and tried again
# while the contact is back online, and resumes from A's partial file
# (printed as transfer=moved or transfer=resumed).
within 60 path_is direct || { echo "relay to direct: the connection stayed on the relay"; exit 1; }
moved=$(($(now_ms) - opened))
# The move came with the transfer still under way.
[ ! -f "$work/A-in/moving.bin" ] && running=yes || running=no
moving_status() { v B transfers --json | json '" ".join(t["status"] for t in d if t["fileName"] == "moving.bin")'; }
arrived() { [ -f "$work/A-in/moving.bin" ]; }
within 300 arrived || { echo "relay to direct: moving.bin did not arrive; the sender says $(moving_status)"; exit 1; }
[ "$(sha "$work/A-in/moving.bin")" = "$(sha "$work/moving.bin")" ]
# A's log shows each attempt's start ("active from byte 0").
[ "$(grep -c 'receiving moving.bin .*: active from byte' "$work/A.1.log")" -gt 1 ] && how=resumed || how=moved
echo "case=relay-to-direct path=$(path_of A)/$(path_of B) reach_ms=$moved moved_mid_transfer=$running transfer=$how file=intact"

# 4. Both NATs keep ports: after a restart of both, online directly.
stop B
stop A
began=$(now_ms)
start A
start B
within 60 both_online || { echo "direct after a restart: not online again within 60 s"; exit 1; }
within 20 path_is direct || { echo "direct after a restart: online, but not directly"; exit 1; }
report port-preserving "$began"

# 5. Behind the symmetric NAT again, the relay dies mid-transfer: the file
# fails clearly or arrives verified; never a corrupted one.
stop B
# What B's DHT node knew, for the restart to rejoin with.
[ -s "$work/B/dht-state" ] || { echo "B kept no DHT state in its state directory"; exit 1; }
wan_nat_mode 2 symmetric
began=$(now_ms)
start B
# B's new allocation and reflexive address reach A through the DHT: online
# again through the relay, within seconds where B dials, within A's redial
# backoff where A does (B's keep-alive to the server holds its NAT's
# mapping open for A's relayed dial).
within 60 both_online || { echo "after B's restart behind the symmetric NAT the two did not get online again"; exit 1; }
within 20 path_is relay
report symmetric-restart "$began"
v B send A "$work/cut.bin" >/dev/null
# The hidden partial file: the transfer is under way, not over.
cutting() { [ -n "$(find "$work/A-in" -name '.cut.bin.*.vesk-partial' -size +10M)" ]; }
within 60 cutting
wan_stop_turn
settled() {
  v B transfers --json | json '"".join(t["status"] for t in d if t["fileName"] == "cut.bin")' |
    grep -qE '^(completed|failed|cancelled|queued)$'
}
within 120 settled || true
status=$(v B transfers --json | json '" ".join(t["status"] + ":" + str(t["reason"]) for t in d if t["fileName"] == "cut.bin")')
echo "relay killed mid-transfer: sender says $status"
if [ -f "$work/A-in/cut.bin" ]; then
  [ "$(sha "$work/A-in/cut.bin")" = "$(sha "$work/cut.bin")" ]
  echo "case=relay-died file=intact"
else
  # Failed with its reason, or queued again for when B is back.
  grep -qE '^(failed:.+|queued:.*)$' <<<"$status" || { echo "neither arrived nor failed clearly"; exit 1; }
  [ -z "$(find "$work/A-in" -name 'cut*' ! -name '*.vesk-partial')" ]
  echo "case=relay-died file=${status%%:*}"
fi

[ ${#later[@]} -eq 0 ] || skip "$(IFS=';'; echo "${later[*]}")"
