#!/usr/bin/env bash
# One hub and 40 devices, each in a namespace of its own on one bridge (made
# here, apart from the run's two). Each device pairs with the hub through a
# link alone; then all 41 stop, and start again together: the hub must report
# all 40 online within 5 s of that start. Over one idle minute of pings the
# hub's CPU time and resident memory are printed (hub_cpu_percent=,
# hub_rss_MiB=), with targets under 2 % and under 96 MiB.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
tool=$BUILD_DIR/tests/netns/vesk_netns_control
count=${SCALE_DEVICES:-40}
tag=vs$$
bridge=${tag}br
out=$(mktemp -d)
declare -A pid_of
namespaces=()

finish() {
  for pid in "${pid_of[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}" "$bridge"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$out"
}
trap 'rc=$?; [ $rc -eq 0 ] || { echo "exit $rc"; tail -n 30 "$out"/hub.log 2>/dev/null; }; finish' EXIT


# The network: device i (0 is the hub) is 10.78.0.(i+1) in namespace $tag$i.
ip netns add "$bridge"
ip -n "$bridge" link add br0 type bridge
ip -n "$bridge" link set br0 up
for i in $(seq 0 "$count"); do
  ns=$tag$i
  namespaces+=("$ns")
  ip netns add "$ns"
  ip link add eth0 netns "$ns" type veth peer name "p$i" netns "$bridge"
  ip -n "$bridge" link set "p$i" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "10.78.$((i / 250)).$((i % 250 + 1))/16" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
done

# Starts device $1 (name $2) with standard liveness; its commands go to
# fifo $out/$2.in, held open by a sleeping writer.
start() {
  local i=$1 name=$2
  [ -p "$out/$name.in" ] || mkfifo "$out/$name.in"
  ip netns exec "$tag$i" "$tool" "$out/$name" "$name" <"$out/$name.in" >>"$out/$name.log" 2>&1 &
  pid_of[$name]=$!
  sleep infinity >"$out/$name.in" &
  pid_of[$name.hold]=$!
}
command() { echo "$2" >"$out/$1.in"; }
stop_all() {
  for name in "$@"; do command "$name" quit; done
  for name in "$@"; do
    timeout 15 tail --pid="${pid_of[$name]}" -f /dev/null
    kill "${pid_of[$name.hold]}" 2>/dev/null || true
    unset "pid_of[$name]" "pid_of[$name.hold]"
  done
}

# Pairing, one device after another: the hub shows one link at a time.
start 0 hub
wait_for '^id ' 10 "$out/hub.log"
hub_id=$(sed -n 's/^id //p' "$out/hub.log")
names=()
for i in $(seq 1 "$count"); do
  name=d$i
  names+=("$name")
  command hub link
  wait_for '^link ' 10 "$out/hub.log" "$i"
  url=$(grep '^link ' "$out/hub.log" | sed -n "${i}p" | sed 's/^link //')
  start "$i" "$name"
  wait_for '^id ' 10 "$out/$name.log"
  command "$name" "pair $url"
  wait_for '^joined$' 40 "$out/$name.log"
done
wait_for '^paired ' 10 "$out/hub.log" "$count"
echo "paired $count devices with the hub"

# All stop; all start together.
stop_all "${names[@]}" hub
mark=$(wc -l <"$out/hub.log")
started_at=$(now_ms)
start 0 hub
for i in $(seq 1 "$count"); do start "$i" "d$i"; done
online_count() { tail -n +$((mark + 1)) "$out/hub.log" | grep '^online ' | awk '{print $2}' | sort -u | wc -l; }
for _ in $(seq 300); do
  [ "$(online_count)" -ge "$count" ] && break
  sleep 0.05
done
last=$(tail -n +$((mark + 1)) "$out/hub.log" | grep '^online ' | sed 's/.* at //' | sort -n | tail -n 1)
took=$((last - started_at))
echo "hub_online=$(online_count)/$count after ${took} ms"
[ "$(online_count)" -ge "$count" ]
[ "$took" -le 5000 ]

# One idle minute: pings only.
hub=${pid_of[hub]}
ticks() { awk '{ print $14 + $15 }' "/proc/$hub/stat"; }
before=$(ticks)
sleep 60
after=$(ticks)
hz=$(getconf CLK_TCK)
cpu=$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.2f", t / hz / 60 * 100 }')
rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$hub/status")
rss=$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')
echo "hub_cpu_percent=$cpu"
echo "hub_rss_MiB=$rss"
offline=$(tail -n +$((mark + 1)) "$out/hub.log" | grep -c '^offline ' || true)
echo "hub_offline_events_while_idle=$offline"
[ "$offline" -eq 0 ]
awk -v c="$cpu" -v r="$rss" 'BEGIN { exit !(c < 2 && r < 96) }'
stop_all "${names[@]}" hub
