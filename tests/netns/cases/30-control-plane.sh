#!/usr/bin/env bash
# Two devices pair through a link that carries no address (local discovery
# over the bridge finds the offerer by its node id) and both store the other.
# The channel stays up through many pings. Cutting the link (both input hooks
# drop everything) makes both report the other offline once an unanswered ping
# has timed out; after the heal the side whose id sorts first redials, both
# report online again, and a file sent then arrives whole.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
tool=$BUILD_DIR/tests/netns/vesk_netns_control
out=$(mktemp -d)
# Short liveness: a ping every pass, 1 s to answer, passes every 250 ms.
ping_ms=250 pong_ms=1000 tick_ms=250
pids=()
finish() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  heal_link_if_cut
  rm -rf "$out"
}
trap 'rc=$?; [ $rc -eq 0 ] || { echo "exit $rc"; for f in "$out"/*.log; do echo "--- $f"; cat "$f"; done; }; finish' EXIT

# The "at" stamp of the $2-th line matching $1 in $3.
stamp_of() { grep -- "$1" "$3" | sed -n "${2}p" | sed 's/.* at //'; }

mkfifo "$out/alpha.in" "$out/beta.in"
ip netns exec "$NS_A" "$tool" "$out/alpha" alpha $ping_ms $pong_ms $tick_ms <"$out/alpha.in" >"$out/alpha.log" 2>&1 &
pids+=($!)
exec 3>"$out/alpha.in"
ip netns exec "$NS_B" "$tool" "$out/beta" beta $ping_ms $pong_ms $tick_ms <"$out/beta.in" >"$out/beta.log" 2>&1 &
pids+=($!)
exec 4>"$out/beta.in"
wait_for '^id ' 10 "$out/alpha.log"
wait_for '^id ' 10 "$out/beta.log"
id_a=$(sed -n 's/^id //p' "$out/alpha.log")
id_b=$(sed -n 's/^id //p' "$out/beta.log")
if [[ "$id_a" < "$id_b" ]]; then dialer=alpha; else dialer=beta; fi
echo "alpha=${id_a:0:12} beta=${id_b:0:12} dialer=$dialer"

# Alpha offers, beta joins with the link alone.
echo link >&3
wait_for '^link ' 5 "$out/alpha.log"
url=$(sed -n 's/^link //p' "$out/alpha.log")
case "$url" in *"$id_a"*) ;; *) echo "link without the node id: $url"; exit 1 ;; esac
echo "pair $url" >&4
wait_for '^joined$' 40 "$out/beta.log"
wait_for "^paired $id_a " 5 "$out/beta.log"
wait_for "^paired $id_b " 5 "$out/alpha.log"
grep -q "\"$id_b\"" "$out/alpha/contacts.json"
grep -q "\"$id_a\"" "$out/beta/contacts.json"
echo "paired; both store the other"

# Many ping rounds later the channel is still the first one.
sleep 3
for log in alpha beta; do
  if grep -q '^offline ' "$out/$log.log"; then echo "$log lost the channel"; exit 1; fi
done
echo peers >&3
echo peers >&4
wait_for '^peers 1$' 5 "$out/alpha.log"
wait_for '^peers 1$' 5 "$out/beta.log"

# Cut.
cut_link
cut_at=$(now_ms)
wait_for "^offline $id_b" 10 "$out/alpha.log"
wait_for "^offline $id_a" 10 "$out/beta.log"
# The first ping after the cut goes out within a pass, times out after the
# pong timeout, and is seen at the next pass.
bound=$((tick_ms + pong_ms + tick_ms + 200))
for pair in "alpha $id_b" "beta $id_a"; do
  set -- $pair
  took=$(($(stamp_of "^offline $2" 1 "$out/$1.log") - cut_at))
  echo "$1 offline after ${took} ms (bound ${bound} ms)"
  [ "$took" -le "$bound" ] || { echo "$1 noticed too late"; exit 1; }
done

# While the link stays cut, only the side whose id sorts first dials (and
# fails, 3 s per attempt); the other only waits.
sleep 4
echo dials >&3
echo dials >&4
wait_for '^dials ' 5 "$out/alpha.log"
wait_for '^dials ' 5 "$out/beta.log"
if [ "$dialer" = alpha ]; then waiter=beta; else waiter=alpha; fi
grep -q '^dials [1-9]' "$out/$dialer.log" || { echo "$dialer never redialled"; exit 1; }
grep -q '^dials 0$' "$out/$waiter.log" || { echo "$waiter dialled"; exit 1; }

# Heal: the dialling side redials.
healed_at=$(now_ms)
heal_link
wait_for "^online $id_b" 30 "$out/alpha.log" 2
wait_for "^online $id_a" 30 "$out/beta.log" 2
echo "online again after $(($(stamp_of "^online $id_b" 2 "$out/alpha.log") - healed_at)) ms"

# A file offered after the heal arrives whole.
head -c $((3 * 1024 * 1024)) /dev/urandom >"$out/file.bin"
echo "send $id_a $out/file.bin" >&4
wait_for '^sent \|^send_failed' 60 "$out/beta.log"
grep '^sent \|^send_failed' "$out/beta.log"
grep -q '^sent completed' "$out/beta.log"
cmp "$out/file.bin" "$out/alpha/Downloads/file.bin"
echo "transfer after heal intact"

echo quit >&3
echo quit >&4
for pid in "${pids[@]}"; do timeout 10 tail --pid="$pid" -f /dev/null; done
pids=()
cat "$out/alpha.log" "$out/beta.log"
