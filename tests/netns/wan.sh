# A wide-area network in namespaces, for the cases that reach beyond one LAN;
# sourced, never run, after lib.sh. `wan_up TAG` builds it (every namespace named TAG...,
# so give it the case's name and $$), `wan_down` removes it and stops
# everything started inside it; a case calls wan_down from its exit trap.
#
#   public 198.51.100.0/24, a bridge in ${TAG}pub:
#     ${TAG}turn  .3 .4     coturn (wan_start_turn), answers STUN and TURN
#     ${TAG}dhtN  .11-.13   a small DHT among themselves (wan_start_dht)
#     ${TAG}host  .20       a host with no NAT in front of it
#     ${TAG}rt1   .101      home 1's router: masquerade, keeps the port
#     ${TAG}rt2   .102      home 2's router: a new port for every destination
#   home 1 192.168.1.0/24: ${TAG}home1 .2 behind ${TAG}rt1 .1
#   home 2 192.168.2.0/24: ${TAG}home2 .2 behind ${TAG}rt2 .1
#
# Both routers forward only what their homes started (conntrack), as home
# routers do, so a direct path between the homes exists only where the two
# mappings allow a punch. Only IPv4: it is what sits behind home NATs.

WAN_PUBLIC_NET=198.51.100
WAN_TURN_ADDR=$WAN_PUBLIC_NET.3
WAN_TURN_ADDR2=$WAN_PUBLIC_NET.4
WAN_HOST_ADDR=$WAN_PUBLIC_NET.20
WAN_RT1_ADDR=$WAN_PUBLIC_NET.101
WAN_RT2_ADDR=$WAN_PUBLIC_NET.102
WAN_HOME1_ADDR=192.168.1.2
WAN_HOME2_ADDR=192.168.2.2
WAN_DHT_ADDRS=("$WAN_PUBLIC_NET.11" "$WAN_PUBLIC_NET.12" "$WAN_PUBLIC_NET.13")
WAN_DHT_PORT=6881
WAN_TURN_PORT=3478
WAN_NAMESPACES=()

# Namespace names, set by wan_up.
WAN_NS_PUB= WAN_NS_TURN= WAN_NS_HOST= WAN_NS_RT1= WAN_NS_RT2= WAN_NS_HOME1= WAN_NS_HOME2=
WAN_NS_DHT=()

wan_ns_add() {
  ip netns add "$1"
  WAN_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}

# wan_attach NS ADDR: NS joins the public bridge as ADDR, on its eth0 (wan0
# for a router).
wan_attach() {
  local ns=$1 addr=$2 dev=${3:-eth0} port=p${#WAN_NAMESPACES[@]}
  ip link add "$dev" netns "$ns" type veth peer name "$port" netns "$WAN_NS_PUB"
  ip -n "$WAN_NS_PUB" link set "$port" master br0 up
  ip -n "$ns" addr add "$addr/24" dev "$dev"
  ip -n "$ns" link set "$dev" up
  # The public network is the whole internet here (and programs look for a
  # default route before they call an interface a way out, libtorrent's DHT
  # among them).
  ip -n "$ns" route add default dev "$dev"
}

# wan_home N: home N's LAN namespace behind its router, the router's NAT in
# the mode wan_nat_mode sets.
wan_home() {
  local n=$1 rt home pub lan=192.168.$1
  rt=${WAN_TAG}rt$n home=${WAN_TAG}home$n
  pub=$([ "$n" = 1 ] && echo "$WAN_RT1_ADDR" || echo "$WAN_RT2_ADDR")
  wan_ns_add "$rt"
  wan_ns_add "$home"
  wan_attach "$rt" "$pub" wan0
  ip link add lan0 netns "$rt" type veth peer name eth0 netns "$home"
  ip -n "$rt" addr add "$lan.1/24" dev lan0
  ip -n "$rt" link set lan0 up
  ip -n "$home" addr add "$lan.2/24" dev eth0
  ip -n "$home" link set eth0 up
  ip -n "$home" route add default via "$lan.1"
  ip netns exec "$rt" sysctl -qw net.ipv4.ip_forward=1
  # Only what the home started comes back in, and nothing is answered on
  # the public side but what the NAT maps.
  ip netns exec "$rt" nft -f - <<NFT
table ip wan_filter {
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
  }
  chain input {
    type filter hook input priority filter; policy drop;
    iifname "lo" accept
    ct state established,related accept
    iifname "lan0" accept
  }
}
NFT
}

# wan_nat_mode N preserving|symmetric: sets home N's NAT. "preserving" is a
# plain masquerade: one mapping per LAN socket whatever the destination, on
# the socket's own port where it is free. "symmetric" picks a new random port
# for every destination. Mappings made before keep theirs (conntrack); a
# change flushes them so that the new mode holds from the next packet on.
wan_nat_mode() {
  local rt=${WAN_TAG}rt$1 how
  case $2 in
  preserving) how=masquerade ;;
  symmetric) how="masquerade fully-random" ;;
  *) echo "wan_nat_mode: preserving or symmetric, not $2"; return 1 ;;
  esac
  ip netns exec "$rt" nft delete table ip wan_nat 2>/dev/null || true
  ip netns exec "$rt" nft -f - <<NFT
table ip wan_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" $how
  }
}
NFT
  wan_flush_mappings "$1"
}

# Drops every mapping home N's router holds (only that namespace's table).
wan_flush_mappings() {
  ip netns exec "${WAN_TAG}rt$1" conntrack -F 2>/dev/null || true
}

# wan_start_turn: coturn on the public network, listening on its public
# address only, with a long-term user and password made for this run
# (WAN_TURN_USER, WAN_TURN_PASSWORD, WAN_TURN_REALM), relayed ports in
# WAN_TURN_RELAY_PORTS, and its own files only (no /etc config, no CLI).
# It answers on its second address (WAN_TURN_ADDR2) too: a second
# destination for telling the NATs apart.
wan_start_turn() {
  local dir=$WAN_DIR/turn
  mkdir -p "$dir"
  WAN_TURN_USER=vesk-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  WAN_TURN_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  WAN_TURN_REALM=vesk.test
  WAN_TURN_RELAY_PORTS=49152-49251
  (
    umask 077
    cat >"$dir/turnserver.conf" <<CONF
listening-ip=$WAN_TURN_ADDR
listening-ip=$WAN_TURN_ADDR2
relay-ip=$WAN_TURN_ADDR
listening-port=$WAN_TURN_PORT
relay-threads=2
no-rfc5780
min-port=${WAN_TURN_RELAY_PORTS%-*}
max-port=${WAN_TURN_RELAY_PORTS#*-}
realm=$WAN_TURN_REALM
lt-cred-mech
user=$WAN_TURN_USER:$WAN_TURN_PASSWORD
userdb=$dir/turndb
fingerprint
no-tls
no-dtls
no-tcp-relay
no-multicast-peers
no-cli
pidfile=$dir/turnserver.pid
log-file=$dir/turnserver.log
simple-log
CONF
  )
  ip netns exec "$WAN_NS_TURN" turnserver -c "$dir/turnserver.conf" --no-cli \
    >"$dir/stdout.log" 2>&1 &
  WAN_TURN_PID=$!
  local _
  for _ in $(seq 100); do
    ip netns exec "$WAN_NS_TURN" ss -Huln "src $WAN_TURN_ADDR:$WAN_TURN_PORT" | grep -q . && return 0
    kill -0 "$WAN_TURN_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "coturn did not start:"
  tail -n 20 "$dir"/*.log
  return 1
}

# wan_stop_turn: stops coturn and waits for it to go.
wan_stop_turn() {
  [ -n "${WAN_TURN_PID:-}" ] || return 0
  kill "$WAN_TURN_PID" 2>/dev/null || true
  wait "$WAN_TURN_PID" 2>/dev/null || true
  WAN_TURN_PID=
}

# wan_start_dht: one DHT node (tests/netns/vesk_netns_dht) in each public
# DHT namespace, every one pinging the others until it holds them all.
# A home bootstraps from WAN_DHT_BOOTSTRAP, the first node only, as from a
# well-known router: libtorrent never keeps a bootstrap node in its table,
# so the others reach it through the first one's answers.
wan_start_dht() {
  local tool=$BUILD_DIR/tests/netns/vesk_netns_dht i
  WAN_DHT_NODES=$(IFS=,; echo "${WAN_DHT_ADDRS[*]/%/:$WAN_DHT_PORT}")
  WAN_DHT_BOOTSTRAP=${WAN_DHT_ADDRS[0]}:$WAN_DHT_PORT
  mkdir -p "$WAN_DIR/dht"
  for i in "${!WAN_DHT_ADDRS[@]}"; do
    ip netns exec "${WAN_NS_DHT[$i]}" "$tool" node --listen "${WAN_DHT_ADDRS[$i]}:$WAN_DHT_PORT" \
      --peers "$WAN_DHT_NODES" ${WAN_DHT_LOG:+--log} >"$WAN_DIR/dht/node$i.log" 2>&1 &
  done
  local want=$((${#WAN_DHT_ADDRS[@]} - 1)) log _
  for i in "${!WAN_DHT_ADDRS[@]}"; do
    log=$WAN_DIR/dht/node$i.log
    for _ in $(seq 400); do
      [ "$(sed -n 's/^dht_nodes=//p' "$log" | tail -n 1)" -ge "$want" ] 2>/dev/null && break
      sleep 0.05
    done
    [ "$(sed -n 's/^dht_nodes=//p' "$log" | tail -n 1)" -ge "$want" ] 2>/dev/null ||
      { echo "DHT node $i holds fewer than $want others:"; tail -n 5 "$log"; return 1; }
  done
}

wan_up() {
  WAN_TAG=${1:?wan_up TAG}
  WAN_DIR=$(mktemp -d)
  WAN_NS_PUB=${WAN_TAG}pub WAN_NS_TURN=${WAN_TAG}turn WAN_NS_HOST=${WAN_TAG}host
  WAN_NS_RT1=${WAN_TAG}rt1 WAN_NS_RT2=${WAN_TAG}rt2
  WAN_NS_HOME1=${WAN_TAG}home1 WAN_NS_HOME2=${WAN_TAG}home2
  WAN_NS_DHT=()
  wan_ns_add "$WAN_NS_PUB"
  ip -n "$WAN_NS_PUB" link add br0 type bridge
  ip -n "$WAN_NS_PUB" link set br0 up
  wan_ns_add "$WAN_NS_TURN"
  wan_attach "$WAN_NS_TURN" "$WAN_TURN_ADDR"
  ip -n "$WAN_NS_TURN" addr add "$WAN_TURN_ADDR2/24" dev eth0
  wan_ns_add "$WAN_NS_HOST"
  wan_attach "$WAN_NS_HOST" "$WAN_HOST_ADDR"
  local i
  for i in "${!WAN_DHT_ADDRS[@]}"; do
    WAN_NS_DHT+=("${WAN_TAG}dht$((i + 1))")
    wan_ns_add "${WAN_NS_DHT[$i]}"
    wan_attach "${WAN_NS_DHT[$i]}" "${WAN_DHT_ADDRS[$i]}"
  done
  wan_home 1
  wan_home 2
  wan_nat_mode 1 preserving
  wan_nat_mode 2 symmetric
}

wan_down() {
  local ns
  wan_stop_turn
  for ns in "${WAN_NAMESPACES[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  for ns in "${WAN_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  WAN_NAMESPACES=()
  [ -n "${WAN_DIR:-}" ] && rm -rf "$WAN_DIR"
  return 0
}
