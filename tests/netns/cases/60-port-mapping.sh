#!/usr/bin/env bash
# A home network behind a router that masquerades it (nftables) onto a
# public one, with miniupnpd on the router's home side. An endpoint at home
# gets a port mapping from it, by UPnP IGD and by NAT-PMP in turn (the router
# speaking only that one), reports the mapped address, is reached through it
# by a QUIC dial from the public side, and deletes the mapping when it
# closes. A gateway whose answers make no sense (our own or a private
# address as its public one, port 0) gives nothing. Its own three
# namespaces, not the shared WAN topology: that one's public network is a
# reserved block, where miniupnpd refuses to map ports. Nothing outside the
# namespaces is touched.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
tool=$BUILD_DIR/tests/netns/vesk_netns_portmap
command -v miniupnpd >/dev/null || { echo "miniupnpd not installed"; exit 1; }

tag=portmap$$
home=${tag}h router=${tag}r public=${tag}p
out=$(mktemp -d)
daemon=
finish() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
  for ns in "$home" "$router" "$public"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$out"
}
trap finish EXIT

# The "public" addresses stand in for the internet: miniupnpd refuses an
# outside address in any private or reserved block. No route leaves these
# namespaces.
HOME_ADDR=192.168.77.2 ROUTER_HOME=192.168.77.1 ROUTER_PUBLIC=11.77.0.1 PUBLIC_ADDR=11.77.0.2
for ns in "$home" "$router" "$public"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add h0 netns "$home" type veth peer name rh netns "$router"
ip link add p0 netns "$public" type veth peer name rp netns "$router"
ip -n "$home" addr add "$HOME_ADDR/24" dev h0
ip -n "$router" addr add "$ROUTER_HOME/24" dev rh
ip -n "$router" addr add "$ROUTER_PUBLIC/24" dev rp
ip -n "$public" addr add "$PUBLIC_ADDR/24" dev p0
for link in "$home h0" "$router rh" "$router rp" "$public p0"; do
  set -- $link
  ip -n "$1" link set "$2" up
done
ip -n "$home" route add default via "$ROUTER_HOME"
# SSDP's multicast leaves through the home interface.
ip -n "$home" route add 224.0.0.0/4 dev h0
ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
# The chains miniupnpd fills, and the NAT: masquerade towards the public side.
ip netns exec "$router" nft -f - <<'NFT'
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "rh" oifname "rp" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "rp" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT

# Starts miniupnpd on the router speaking $1 ("upnp" or "natpmp") only.
start_router() {
  local upnp=no natpmp=no
  [ "$1" = upnp ] && upnp=yes
  [ "$1" = natpmp ] && natpmp=yes
  cat >"$out/miniupnpd.conf" <<CONF
ext_ifname=rp
listening_ip=rh
http_port=0
enable_upnp=$upnp
enable_natpmp=$natpmp
secure_mode=yes
system_uptime=no
notify_interval=60
clean_ruleset_interval=600
uuid=3d3cec3a-8cf0-11e0-98ee-001a6b6b0000
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  : >"$out/miniupnpd.log"
  ip netns exec "$router" miniupnpd -d -f "$out/miniupnpd.conf" -P "$out/miniupnpd.pid" \
    >"$out/miniupnpd.log" 2>&1 &
  daemon=$!
  local want='HTTP listening'
  [ "$1" = natpmp ] && want='Listening for NAT-PMP'
  wait_for "$want" 10 "$out/miniupnpd.log"
}

stop_router() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  daemon=
}

# The router's forwarding rules that name a port.
mapped_rules() { ip netns exec "$router" nft list chain inet filter prerouting_miniupnpd | grep -c "dport $1" || true; }

run_case() {
  local protocol=$1 log=$out/home-$1.log
  start_router "$protocol"
  ip netns exec "$home" "$tool" home 20 >"$log" 2>"$out/home-$1.err" &
  local homepid=$!
  wait_for '^mapped=' 20 "$log" || { cat "$out/home-$1.err" "$out/miniupnpd.log"; return 1; }
  local line mapped via node ours
  line=$(grep '^mapped=' "$log")
  mapped=$(sed 's/.*mapped=\([^ ]*\).*/\1/' <<<"$line")
  via=$(sed 's/.*via=\([^ ]*\).*/\1/' <<<"$line")
  node=$(sed 's/.*node=\([^ ]*\).*/\1/' <<<"$line")
  ours=$(sed 's/.*our_port=\([^ ]*\).*/\1/' <<<"$line")
  case "$mapped" in "$ROUTER_PUBLIC":*) ;; *) echo "mapped $mapped is not the router's public address"; return 1 ;; esac
  case "$via" in "$ROUTER_HOME":*) ;; *) echo "via $via is not the router"; return 1 ;; esac
  local port=${mapped##*:}
  # Nothing else holds a mapping here: the router gives our own port.
  [ "$port" = "$ours" ] || { echo "mapped port $port is not our port $ours"; return 1; }
  [ "$(mapped_rules "$port")" -ge 1 ] || { echo "no forwarding rule for $port on the router"; return 1; }
  # From outside, to the router's public address: only the mapping leads in.
  ip netns exec "$public" "$tool" dial "$node" "$mapped" >"$out/dial-$1.log" 2>"$out/dial-$1.err" ||
    { cat "$out/dial-$1.log" "$out/dial-$1.err" "$out/home-$1.err"; return 1; }
  grep -q '^echoed' "$out/dial-$1.log"
  wait_for '^closed' 10 "$log" || { cat "$out/home-$1.err"; return 1; }
  wait "$homepid"
  local method
  method=$(grep -o 'port mapping: [^ ]* via [^ ]* ([^,]*' "$out/home-$1.err" | sed 's/.*(//' | head -n 1)
  local left
  left=$(mapped_rules "$port")
  echo "$protocol: mapped=$mapped our_port=$ours via=$via method=$method reached_from=$PUBLIC_ADDR rules_after_close=$left"
  sed 's/^/    home: /' "$out/home-$1.err" | grep 'port mapping' || true
  [ "$left" -eq 0 ] || { echo "the mapping of $port is still on the router after close"; return 1; }
  stop_router
}

# A gateway whose NAT-PMP answers make no sense ($2 as its public address,
# port $3): nothing is reported, the cause is logged, the mapping it claims
# to have made is deleted.
run_lying_case() {
  local name=$1 log=$out/lying-$1.log
  ip netns exec "$router" python3 "$(dirname "$0")/../fake_natpmp.py" "$ROUTER_HOME" "$2" "$3" \
    >"$out/fake-$1.log" 2>&1 &
  local fake=$!
  wait_for '^listening' 10 "$out/fake-$1.log"
  ip netns exec "$home" "$tool" home 20 >"$log" 2>"$out/lying-$1.err" || { cat "$log" "$out/lying-$1.err"; return 1; }
  kill "$fake"; wait "$fake" 2>/dev/null || true
  grep -q '^unmapped' "$log" || { echo "$name: expected no mapping"; cat "$log"; return 1; }
  grep -q -- "$4" "$log" || { echo "$name: cause is not \"$4\""; cat "$log"; return 1; }
  grep -q 'lifetime=0' "$out/fake-$1.log" || { echo "$name: the claimed mapping was not deleted"; cat "$out/fake-$1.log"; return 1; }
  echo "lying gateway ($name): $(sed 's/^unmapped port mapping: none: //' "$log")"
}

# The router goes silent (stopped) while we hold its mapping: closing the
# endpoint still ends soon, its delete given up after a bounded wait.
run_silent_case() {
  local protocol=$1 log=$out/silent-$1.log
  start_router "$protocol"
  mkfifo "$out/close-$1"
  ip netns exec "$home" "$tool" home 20 --close-on-input <"$out/close-$1" >"$log" 2>"$out/silent-$1.err" &
  local homepid=$!
  exec 4>"$out/close-$1"
  wait_for '^mapped=' 20 "$log" || { cat "$out/silent-$1.err"; return 1; }
  kill -STOP "$daemon"
  echo close >&4
  exec 4>&-
  wait_for '^closed' 30 "$log" || { cat "$out/silent-$1.err"; return 1; }
  wait "$homepid"
  kill -CONT "$daemon"
  stop_router
  local took
  took=$(sed -n 's/^closed close_ms=//p' "$log")
  echo "silent router ($protocol): close_ms=$took"
  [ "$took" -lt "$SILENT_CLOSE_LIMIT_MS" ] || { echo "closing waited too long on a silent router"; return 1; }
}
# miniupnpc waits five seconds for an answer.
SILENT_CLOSE_LIMIT_MS=8000

run_case upnp
run_case natpmp
run_silent_case upnp
run_silent_case natpmp
run_lying_case own-address "$HOME_ADDR" same "claims our own address $HOME_ADDR"
run_lying_case private 10.9.9.9 same "is private: it is behind another NAT"
run_lying_case port-zero "$ROUTER_PUBLIC" 0 "mapped port 0"
run_lying_case no-address 0.0.0.0 same "no public address"
