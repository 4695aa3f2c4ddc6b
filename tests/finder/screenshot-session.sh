#!/usr/bin/env bash
# Runs inside the session bus that tests/finder/screenshot.sh starts: drives
# Nautilus with xdotool and takes the screens into $OUT.
set -euo pipefail

# Time for Nautilus to settle once its window is up, and to draw after each
# step; a loaded machine may need more.
settle=${VESK_SCREENSHOT_SETTLE:-2}
step=${VESK_SCREENSHOT_STEP:-0.5}
shot() { import -window root "$OUT/$1.png"; }
fail() {
  echo "session: $* (screens in $OUT; what Nautilus said:)" >&2
  cat "$WORK/nautilus.log" >&2
  shot failure 2>/dev/null || true
  exit 1
}

nautilus --new-window "$WORK/files" >"$WORK/nautilus.log" 2>&1 &
nautilus=$!
trap 'kill $nautilus 2>/dev/null || true; nautilus -q 2>/dev/null || true' EXIT

# The window is named after the folder.
window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^files$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || fail "no Nautilus window appeared: $(cat "$WORK/nautilus.log")"
sleep "$settle"
shot window

# Select both files, then right-click the first one.
xdotool mousemove --window "$window" 600 400 click 1
sleep "$step"
xdotool key --window "$window" ctrl+a
sleep "$step"
# The first icon of the grid, where Nautilus puts it in a new window.
xdotool mousemove --window "$window" 337 125 click 3
sleep "$step"
sleep "$step"
shot context

# Properties is the menu's last entry and "Send with Vesk" the one above it:
# from the end, up one, and open it.
xdotool key Up
sleep "$step"
xdotool key Up
sleep "$step"
xdotool key Return
sleep "$step"
sleep "$step"
shot send-menu

# The submenu's first line is its title; bob is the second name below it.
xdotool key Down
sleep "$step"
xdotool key Down
sleep "$step"
shot choice
xdotool key Return
for _ in $(seq 100); do
  [ -s "$WORK/bin/opened-urls" ] && break
  sleep 0.1
done
[ -s "$WORK/bin/opened-urls" ] || fail "choosing bob opened no URL"
shot after
