#!/usr/bin/env bash
# Two `vesk daemon`s, one in each namespace, used through the vesk commands:
# they pair by link alone (no address: the joiner finds the offerer on the
# bridge by its node id); 1 GiB goes across and verifies; a send to the
# stopped receiver is queued and arrives by itself once it runs again; a
# 1 GiB transfer survives three SIGKILLs of the receiver, resuming each time
# and leaving one verified file and no partial one; and 100 MiB arrive
# verified while the receiver's input drops 5 % of the datagrams.
set -euo pipefail
. "$(dirname "$0")/../daemons.sh"
vesk=$BUILD_DIR/VeskHost/vesk
work=$(mktemp -d -p /dev/shm vesk-netns-daemons.XXXXXX)
declare -A pid=([A]= [B]=) starts=([A]=0 [B]=0) ns=([A]=$NS_A [B]=$NS_B)
acceptor=
finish() {
  rc=$?
  stop_daemons
  ip netns exec "$NS_B" nft delete table inet vesk_loss 2>/dev/null || true
  if [ $rc -ne 0 ]; then
    echo "exit $rc"
    show_logs "$work"
  fi
  rm -rf "$work"
}
trap finish EXIT

start() {
  local side=$1 n=$((starts[$1] + 1))
  starts[$side]=$n
  start_daemon "$side" "$work/$side.$n.log"
}
offline() { [ "$(v "$1" contacts --json | json 'd[0]["online"]')" = False ]; }
# Where the sender's send number $2 of file $1 began: the offset the receiver
# asked for, from the partial file it kept.
sent_from() { sed -n "s/.*sending $1 .*: active from byte \([0-9]*\) of .*/\1/p" "$work/A.1.log" | sed -n "$2p"; }
# The receiver's first progress of file $1 in the log of its start number $2.
first_progress() { sed -n "s/.*receiving $1 .*: first progress at byte \([0-9]*\) of .*/\1/p" "$work/B.$2.log" | head -1; }
partial_size() { find "$work/B-in" -name '*.vesk-partial' -printf '%s\n' 2>/dev/null | head -1; }
partial_at_least() { local s; s=$(partial_size); [ -n "$s" ] && [ "$s" -ge "$1" ]; }
no_partial() { [ -z "$(find "$work/B-in" -name '*.vesk-partial')" ]; }
same() { [ -f "$1" ] && [ "$(sha "$1")" = "$(sha "$2")" ]; }
reconnected() { [ "$(grep -c 'online: B' "$work/A.1.log" || true)" -gt "$1" ]; }
progressed() { grep -q "receiving $1 .*first progress at byte" "$work/B.$2.log"; }

head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/again.bin"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/queued.bin"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/lossy.bin"

start A
start B
link=$(v A link --json | json 'd["url"]')
v B pair "$link"
until_ok 30 online A
until_ok 30 online B
echo "paired without an address"

accept_offers &
acceptor=$!
XDG_RUNTIME_DIR=$work/runA timeout 300 "$vesk" --state-dir "$work/A" send B "$work/big.bin" --wait
[ "$(sha "$work/B-in/big.bin")" = "$(sha "$work/big.bin")" ]
echo "1 GiB verified"

# Queued while the receiver is stopped, delivered once it runs again.
kill "$acceptor"; wait "$acceptor" 2>/dev/null || true; acceptor=
kill -TERM "${pid[B]}"; wait "${pid[B]}"; pid[B]=
until_ok 30 offline A
queued=$(v A send B "$work/queued.bin" --json)
[ "$(echo "$queued" | json 'd["transfers"][0]["status"]')" = queued ]
start B
until_ok 120 same "$work/B-in/queued.bin" "$work/queued.bin"
echo "queued file arrived after the restart"

# SIGKILL three times during one 1 GiB transfer.
accept_offers &
acceptor=$!
v A send B "$work/again.bin" >/dev/null
for kill in 1 2 3; do
  until_ok 120 partial_at_least $((kill * 250 * 1024 * 1024))
  seen=$(grep -c 'online: B' "$work/A.1.log" || true)
  kill -KILL "${pid[B]}"; wait "${pid[B]}" 2>/dev/null || true; pid[B]=
  killed_at=$(partial_size)
  echo "killed with $killed_at bytes kept"
  start B
  # Sent again once the receiver is back. The sender may not have noticed
  # the kill yet (its stream waits out an idle timeout): what is left of the
  # first send is cancelled, so that one send carries the file.
  until_ok 60 reconnected "$seen"
  for id in $(v A transfers --json |
    json '" ".join(t["id"] for t in d if t["fileName"] == "again.bin" and t["status"] in ("queued", "offered", "active"))'); do
    v A cancel "$id" >/dev/null
  done
  v A send B "$work/again.bin" >/dev/null
  until_ok 120 progressed again.bin "${starts[B]}"
  offset=$(sent_from again.bin $((kill + 1)))
  progress=$(first_progress again.bin "${starts[B]}")
  echo "restart $kill: resumed from byte $offset (of $killed_at kept), first progress at byte $progress"
  [ "$offset" -gt 0 ] && [ "$offset" -le "$killed_at" ] && [ "$progress" -ge "$offset" ]
done
until_ok 300 same "$work/B-in/again.bin" "$work/again.bin"
until_ok 60 no_partial
[ "$(find "$work/B-in" -name 'again*' | wc -l)" -eq 1 ]
echo "one verified file after three kills, no partial left"

# 5 % loss on the receiver's input: all of A's datagrams come in on its
# one link, whichever of A's addresses (link-local too) the path uses.
ip netns exec "$NS_B" nft -f - <<NFT
table inet vesk_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "$IF_B" meta l4proto udp numgen random mod 100 < 5 counter drop
  }
}
NFT
XDG_RUNTIME_DIR=$work/runA timeout 300 "$vesk" --state-dir "$work/A" send B "$work/lossy.bin" --wait
[ "$(sha "$work/B-in/lossy.bin")" = "$(sha "$work/lossy.bin")" ]
dropped=$(ip netns exec "$NS_B" nft list table inet vesk_loss |
  sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
echo "100 MiB verified under 5 % loss (dropped_datagrams=$dropped)"
[ "$dropped" -gt 0 ]
