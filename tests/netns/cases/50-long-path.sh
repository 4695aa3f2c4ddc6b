#!/usr/bin/env bash
# A long path: 50 ms of delay each way on A's link (vde_switch + wirefilter
# in the bridge's namespace, as this kernel has no netem), then 500 MiB
# (LONG_PATH_BYTES) through one endpoint stream and the same through plain
# TCP (socat), in the same run. The endpoint's bytes must arrive intact and
# at no less than half TCP's rate; both throughputs, the ratio, the round
# trip and each side's peak memory are printed, with the packets lost on the
# way and where: in the delay line itself, in the taps' queues in front of it,
# in the sockets.
# LONG_PATH_FILTER_ARGS adds wirefilter options (loss, -c).
# VESK_NETNS_LONG_PATH=0 skips the case.
set -euo pipefail
if [ "${VESK_NETNS_LONG_PATH:-1}" = 0 ]; then
  echo "skipped with VESK_NETNS_LONG_PATH=0"
  exit 77
fi
tool=$BUILD_DIR/bench/peernet/peernet_transfer
bytes=${LONG_PATH_BYTES:-$((500 * 1024 * 1024))}
delay_ms=50
NS_BR=${NS_A%a}br
out=$(mktemp -d)
server=
restore() {
  rc=$?
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  [ -f "$out/switch.pid" ] && kill "$(cat "$out/switch.pid")" 2>/dev/null || true
  [ -f "$out/filter.pgid" ] && kill -- "-$(cat "$out/filter.pgid")" 2>/dev/null || true
  # The link goes back on the shared bridge for the cases after this one.
  ip -n "$NS_BR" link set port-a master br0 2>/dev/null || true
  for dev in dla0 dla1 bra; do ip -n "$NS_BR" link del "$dev" 2>/dev/null || true; done
  [ $rc -eq 0 ] || { echo "exit $rc"; tail -n 20 "$out"/*.log 2>/dev/null; }
  rm -rf "$out"
}
trap restore EXIT

command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
  { echo "vde_switch/wirefilter missing (Debian's vde2)"; exit 1; }

# A filter left by another case would drop the endpoint's datagrams and not
# TCP's (a loss table once stayed behind, and the send crawled past its
# timeout): the two must cross the same path.
for ns in "$NS_A" "$NS_B"; do
  tables=$(ip netns exec "$ns" nft list tables)
  [ -z "$tables" ] || { echo "nftables left in $ns: $tables"; exit 1; }
done

# port-a -- bra -- dla0 =vde_switch= wirefilter(delay) =tap= dla1 -- br0
ip -n "$NS_BR" tuntap add dev dla0 mode tap
ip -n "$NS_BR" tuntap add dev dla1 mode tap
ip -n "$NS_BR" link add bra type bridge
ip -n "$NS_BR" link set port-a master bra
ip -n "$NS_BR" link set dla0 master bra
ip -n "$NS_BR" link set dla1 master br0
for dev in bra dla0 dla1; do ip -n "$NS_BR" link set "$dev" up; done
# The delay line stands in for the network's own hardware, which a busy host
# does not slow down. At normal priority a loaded machine left wirefilter
# unscheduled for milliseconds: vde_switch's socket to it (some 200 KB) then
# overflowed and dropped bursts (4,000-8,000 of 380,000 packets), the
# endpoint's congestion control backed off on each, and one run went at a
# tenth of TCP's rate, the next at TCP's. At real-time priority it drops
# only what goes past its rate (some 0.5 %, as a full queue would), using
# under half a core (it sleeps between its millisecond ticks).
rt=
if chrt -f 20 true 2>/dev/null; then
  rt="chrt -f 20"
else
  echo "note: no real-time priority here, the delay line may starve under load"
fi
ip netns exec "$NS_BR" $rt vde_switch --daemon --hub --tap dla0 --sock "$out/switch" \
  --pidfile "$out/switch.pid" </dev/null >"$out/switch.log" 2>&1
for _ in $(seq 100); do [ -S "$out/switch/ctl" ] && break; sleep 0.05; done
ip netns exec "$NS_BR" setsid -f sh -c "echo \$\$ >'$out/filter.pgid';
  sleep infinity | exec $rt wirefilter -v '$out/switch:tap://dla1' -d $delay_ms ${LONG_PATH_FILTER_ARGS:-}" \
  </dev/null >"$out/filter.log" 2>&1
ip netns exec "$NS_B" "$tool" serve --bytes "$bytes" --listen "$ADDR_B:0" --no-discovery \
  >"$out/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q '^port=' "$out/server.log" && break; sleep 0.05; done
node_id=$(sed -n 's/^node_id=//p' "$out/server.log")
port=$(sed -n 's/^port=//p' "$out/server.log")
# What the tap in front of the delay line gave it and what came out of it,
# and the delay line's own CPU time, across the endpoint's transfer.
count() { ip -n "$NS_BR" -s link show "$1" | awk -v w="$2" '$1 == w":" { getline; print $2 }'; }
cpu() {
  local total=0 p f
  for p in "$(cat "$out/switch.pid")" $(pgrep -g "$(cat "$out/filter.pgid")" -x wirefilter); do
    read -r -a f <"/proc/$p/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}
line_in=$(count dla0 TX) line_out=$(count dla1 RX) line_cpu=$(cpu)
timeout 300 ip netns exec "$NS_A" "$tool" send --to "$node_id" --addr "$ADDR_B:$port" \
  --bytes "$bytes" --no-discovery >"$out/sender.log" 2>&1
timeout 45 tail --pid="$server" -f /dev/null
wait "$server"
server=
line_in=$(($(count dla0 TX) - line_in)) line_out=$(($(count dla1 RX) - line_out))
line_cpu=$(($(cpu) - line_cpu))
grep -q '^intact=1$' "$out/server.log"
grep -q "^received_bytes=$bytes\$" "$out/server.log"
vesk=$(sed -n 's/^endpoint_MBps=//p' "$out/sender.log")
# Packets that left A and never reached B were lost on the way (the delay
# line or the queues in front of it), as were those the taps dropped.
sent=$(sed -n 's/^sender_packets_sent=//p' "$out/sender.log")
got=$(sed -n 's/^receiver_packets_received=//p' "$out/server.log")
echo "vesk_packets_sent=$sent vesk_packets_lost=$((sent - got))"
# And those a socket dropped: B's receive buffer full, A's send buffer.
snmp() { ip netns exec "$1" awk -v p="$2:" -v f="$3" '$1 == p { if (!n) { n = split($0, h); next }
  split($0, v); for (i = 1; i <= n; i++) if (h[i] == f) print v[i] }' /proc/net/snmp; }
echo "receiver_udp_rcvbuf_errors=$(snmp "$NS_B" Udp RcvbufErrors)"
echo "sender_udp_sndbuf_errors=$(snmp "$NS_A" Udp SndbufErrors)"
for dev in dla0 dla1; do
  echo "${dev}_tx_dropped=$(ip -n "$NS_BR" -s link show "$dev" | awk '/TX:/ { getline; print $4 }')"
done
echo "delay_line_dropped=$((line_in - line_out)) of $line_in"
awk -v t="$line_cpu" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "delay_line_cpu_s=%.1f\n", t / hz }'
# The connection's own smoothed round trip (there is no ping here).
rtt=$(sed -n 's/^rtt_ms=//p' "$out/sender.log")
echo "rtt_ms=$rtt"
awk -v r="$rtt" -v d="$delay_ms" 'BEGIN { exit !(r >= 1.8 * d) }' ||
  { echo "the delay did not take: rtt $rtt ms"; exit 1; }

tcp_port=$((20000 + RANDOM % 20000))
ip netns exec "$NS_B" socat -u -b 262144 "TCP-LISTEN:$tcp_port,bind=$ADDR_B" OPEN:/dev/null \
  >"$out/tcp-server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  ip netns exec "$NS_B" ss -ltn | grep -q ":$tcp_port " && break
  sleep 0.05
done
tcp_resent=$(snmp "$NS_A" Tcp RetransSegs)
start=$(date +%s.%N)
timeout 300 ip netns exec "$NS_A" socat -u -b 262144 "OPEN:/dev/zero,readbytes=$bytes" \
  "TCP:$ADDR_B:$tcp_port" >"$out/tcp-client.log" 2>&1
wait "$server"
server=
end=$(date +%s.%N)
tcp=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / (e - s) / 1e6 }')

echo "wan_vesk_MBps=$vesk"
echo "wan_tcp_MBps=$tcp tcp_segments_resent=$(($(snmp "$NS_A" Tcp RetransSegs) - tcp_resent))"
awk -v v="$vesk" -v t="$tcp" 'BEGIN { printf "wan_vesk_to_tcp_ratio=%.2f\n", v / t }'
echo "sender_peak_rss_MiB=$(sed -n 's/^sender_peak_rss_MiB=//p' "$out/sender.log")"
echo "receiver_peak_rss_MiB=$(sed -n 's/^receiver_peak_rss_MiB=//p' "$out/server.log")"
# What flow control let each side hold: the windows grew with the path, up
# to their bounds, and no further whatever the file's size.
echo "sender_peak_unacked_MiB=$(sed -n 's/^sender_peak_unacked_MiB=//p' "$out/sender.log")"
echo "receiver_peak_unread_MiB=$(sed -n 's/^receiver_peak_unread_MiB=//p' "$out/server.log")"
awk -v v="$vesk" -v t="$tcp" 'BEGIN { exit !(v >= 0.5 * t) }' ||
  { echo "the endpoint reached less than half of TCP's rate"; exit 1; }
