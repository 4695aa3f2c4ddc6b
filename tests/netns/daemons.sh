# Helpers for the namespace cases that run `vesk daemon`s and drive them
# through the vesk commands; sourced, never run. The case sets $vesk (the
# program) and $work (each side's state in $work/SIDE, its control socket
# under $work/runSIDE).

v() { local side=$1; shift; XDG_RUNTIME_DIR=$work/run$side "$vesk" --state-dir "$work/$side" "$@"; }
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
# Waits up to $1 seconds for the command after it to succeed.
until_ok() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  echo "timed out: $*"; return 1
}
# The same by the clock: up to $1 seconds however long each try takes.
within() {
  local deadline=$(($(date +%s) + $1)); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "timed out: $*"; return 1; }
    sleep 0.1
  done
}
# start_daemon SIDE LOG: `vesk daemon` for SIDE in its namespace (${ns[SIDE]}),
# its log in LOG and its process in ${pid[SIDE]}; returns once it runs.
start_daemon() {
  local side=$1 log=$2
  mkdir -p -m 700 "$work/run$side"
  XDG_RUNTIME_DIR=$work/run$side ip netns exec "${ns[$side]}" "$vesk" --state-dir "$work/$side" \
    daemon --owner "$side" --label "box$side" --destination "$work/$side-in" 2>"$log" &
  pid[$side]=$!
  until_ok 20 grep -q 'vesk daemon: node' "$log"
}
# Whether SIDE's only contact is online.
online() { [ "$(v "$1" contacts --json | json 'd[0]["online"]')" = True ]; }
sha() { sha256sum <"$1" | cut -d' ' -f1; }
# Accepts on side $1 (default B) every offer that waits for an answer (files
# above the size accepted without asking), across its restarts; run in the
# background.
accept_offers() {
  local side=${1:-B}
  while :; do
    for id in $(v "$side" transfers --json 2>/dev/null | json '" ".join(t["id"] for t in d if t["needsAnswer"])' 2>/dev/null); do
      v "$side" accept "$id" >/dev/null 2>&1 || true
    done
    sleep 0.2
  done
}
# For exit traps: stops the offer acceptor ($acceptor) and every daemon
# still running (${pid[SIDE]}), and waits for them.
stop_daemons() {
  local side running=()
  [ -n "${acceptor:-}" ] && running+=("$acceptor")
  for side in "${!pid[@]}"; do [ -n "${pid[$side]}" ] && running+=("${pid[$side]}"); done
  [ ${#running[@]} -gt 0 ] || return 0
  kill "${running[@]}" 2>/dev/null || true
  wait "${running[@]}" 2>/dev/null || true
}
# show_logs DIR: the end of each log in DIR, after a failure.
show_logs() {
  local log
  for log in "$1"/*.log; do [ -f "$log" ] && { echo "--- $log"; tail -40 "$log"; }; done
  return 0
}
