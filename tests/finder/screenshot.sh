#!/usr/bin/env bash
# tests/finder/screenshot.sh [BUILD_DIR] [OUT_DIR]
#
# The send menu in a real Nautilus: starts Xvfb, a session bus and Nautilus
# with this build's extension installed, three contacts online in the
# shared container and two files selected; opens the right-click menu and
# "Send with Vesk", writes OUT_DIR/send-menu.png, chooses a contact, and
# checks that the request file was written and vesk://send?req=ID reached
# the vesk URL handler through xdg-open.
#
# Exit status: 0 passed; 1 failed (the reason on stderr, the screens taken so
# far in OUT_DIR); 77 skipped (no display server or Nautilus installed, or
# Nautilus's extension directory is not writable). VESK_SCREENSHOT_SETTLE and
# VESK_SCREENSHOT_STEP (seconds, 2 and 0.5) give a slow machine more time.
#
# Nautilus loads extensions only from its own directory, fixed when it was
# built: the module is put there for the run and whatever was there before is
# put back afterwards.
set -euo pipefail
root=$(realpath "$(dirname "$0")/../..")
build=$(cd "$root" && realpath "${1:-build}")
out=$(realpath -m "${2:-$build/finder-screenshot}")
cd "$root"
module="$build/VeskFinderSync/libvesk-finder-sync.so"

skip() { echo "screenshot: skipped: $*" >&2; exit 77; }
fail() { echo "screenshot: FAILED: $*" >&2; exit 1; }

for tool in Xvfb dbus-run-session nautilus xdotool import xdg-open pkg-config; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps)"
done
[ -f "$module" ] || fail "no module at $module (build the VeskFinderSync target first)"
extdir=$(pkg-config --variable=extensiondir libnautilus-extension-4)
[ -w "$extdir" ] || skip "$extdir is not writable (run as root)"
group=$(sed -n 's/^VESK_APP_GROUP_IDENTIFIER:STRING=//p' "$build/CMakeCache.txt")
[ -n "$group" ] || fail "no VESK_APP_GROUP_IDENTIFIER in $build/CMakeCache.txt"

# Runs from other checkouts would take each other's module away: one at a
# time.
exec 9>/tmp/vesk-nautilus-extension.lock
flock -w 600 9 || fail "another run has held Nautilus's extension directory for 10 minutes"

work=$(mktemp -d /tmp/vesk-screenshot.XXXXXX)
# What the install step puts into Nautilus's directory: the module, and
# "vesk" beside it.
installed=("$extdir/$(basename "$module")" "$extdir/vesk")
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  for path in "${installed[@]}"; do
    rm -rf "$path"
    [ -e "$work/previous/$(basename "$path")" ] && mv "$work/previous/$(basename "$path")" "$path"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
mkdir -p "$work/previous"
for path in "${installed[@]}"; do
  [ -e "$path" ] && mv "$path" "$work/previous/"
done
cmake --install "$build" --component nautilus >"$work/install.log" 2>&1 ||
  fail "cmake --install --component nautilus failed: $(cat "$work/install.log")"

mkdir -p "$out" "$work"/{home,data,config,cache,run,bin,files} "$work/data/applications"
chmod 700 "$work/run"
rm -f "$out"/*.png

# Three contacts online, one offline; names sort as Alice, bob, Carol.
mkdir -p "$work/data/$group"
cat >"$work/data/$group/contacts.json" <<JSON
{
  "contacts": [
    {"label": "desk", "nodeId": "$(printf 'c%.0s' {1..64})", "owner": "Carol", "pairedAt": "2026-01-01T00:00:00Z"},
    {"label": "laptop", "nodeId": "$(printf 'a%.0s' {1..64})", "owner": "Alice", "pairedAt": "2026-01-01T00:00:00Z"},
    {"label": "tablet", "nodeId": "$(printf 'd%.0s' {1..64})", "owner": "Dave", "pairedAt": "2026-01-01T00:00:00Z"},
    {"label": "phone", "nodeId": "$(printf 'b%.0s' {1..64})", "owner": "bob", "pairedAt": "2026-01-01T00:00:00Z"}
  ],
  "onlineNodeIds": ["$(printf 'c%.0s' {1..64})", "$(printf 'a%.0s' {1..64})", "$(printf 'b%.0s' {1..64})"],
  "updatedAt": "2026-01-01T00:00:00Z",
  "version": 1
}
JSON
echo "first" >"$work/files/notes.txt"
echo "second" >"$work/files/plan.txt"

# The vesk URL handler, as the host's desktop entry would register it; this
# one records the URL it was given.
cat >"$work/bin/vesk-url-recorder" <<'SH'
#!/bin/sh
printf '%s\n' "$@" >>"$(dirname "$0")/opened-urls"
SH
chmod +x "$work/bin/vesk-url-recorder"
cat >"$work/data/applications/vesk-recorder.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Vesk URL recorder
Exec=$work/bin/vesk-url-recorder %u
MimeType=x-scheme-handler/vesk;
NoDisplay=true
DESKTOP
printf '[Default Applications]\nx-scheme-handler/vesk=vesk-recorder.desktop\n' \
  >"$work/config/mimeapps.list"

# A display of our own; Xvfb picks a free number and tells it on fd 3.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=":$(cat "$work/display")"

env -i PATH="$PATH" HOME="$work/home" DISPLAY="$display" LANG=C.UTF-8 \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
  XDG_RUNTIME_DIR="$work/run" GDK_BACKEND=x11 GSK_RENDERER=cairo GTK_A11Y=none \
  WORK="$work" OUT="$out" VESK_SCREENSHOT_SETTLE="${VESK_SCREENSHOT_SETTLE:-2}" \
  VESK_SCREENSHOT_STEP="${VESK_SCREENSHOT_STEP:-0.5}" \
  dbus-run-session -- tests/finder/screenshot-session.sh >"$work/session.log" 2>&1 ||
  { status=$?; cat "$work/session.log" >&2; fail "the Nautilus session failed (status $status)"; }

requests=("$work/data/$group/send-requests"/*.json)
[ -f "${requests[0]}" ] || fail "no send request was written"
[ ${#requests[@]} -eq 1 ] || fail "${#requests[@]} send requests written, expected 1"
id=$(basename "${requests[0]}" .json)
python3 - "${requests[0]}" "$work/files" "$(printf 'b%.0s' {1..64})" <<'PY' || fail "wrong request"
import json, sys
request = json.load(open(sys.argv[1]))
files = sys.argv[2]
expected = [files + "/notes.txt", files + "/plan.txt"]
assert sorted(request["paths"]) == expected, request
assert request["nodeId"] == sys.argv[3], request
PY
[ "$(cat "$work/bin/opened-urls" 2>/dev/null)" = "vesk://send?req=$id" ] ||
  fail "the handler got '$(cat "$work/bin/opened-urls" 2>/dev/null)', expected vesk://send?req=$id"
echo "screenshot: passed: $out/send-menu.png; request $id sent to bob through the URL"
