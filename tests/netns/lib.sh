# Helpers the namespace cases share; sourced, never run.

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Waits up to $2 seconds until file $3 has at least $4 (default 1) lines
# matching $1; on failure says which and shows the file's end.
wait_for() {
  local want=${4:-1}
  for _ in $(seq $(($2 * 20))); do
    [ "$(grep -c -- "$1" "$3" || true)" -ge "$want" ] && return 0
    sleep 0.05
  done
  echo "--- no \"$1\" (x$want) in $3"
  tail -n 20 "$3"
  return 1
}

# Cuts the link between NS_A and NS_B: both drop everything arriving from
# outside (on input, so the loss is silent, as a dead link's is).
cut_link() {
  local ns
  for ns in "$NS_A" "$NS_B"; do
    ip netns exec "$ns" nft -f - <<NFT
table inet vesk_cut {
  chain input {
    type filter hook input priority 0; policy drop;
    iif lo accept
  }
}
NFT
  done
}

heal_link() {
  local ns
  for ns in "$NS_A" "$NS_B"; do ip netns exec "$ns" nft delete table inet vesk_cut; done
}

# For clean-up: heals a cut link, if any, and says nothing.
heal_link_if_cut() {
  local ns
  for ns in "$NS_A" "$NS_B"; do ip netns exec "$ns" nft delete table inet vesk_cut 2>/dev/null || true; done
}
