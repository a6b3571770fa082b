#!/usr/bin/env bash
# Runs a command under a private Xvfb display with the openbox window manager,
# so that focus, fullscreen, iconify and stacking behave as on a desktop and
# tests running side by side cannot steal each other's focus or windows.
# Usage: tools/with-display.sh COMMAND [ARGS...]
set -euo pipefail

fifo_dir="$(mktemp -d)"
trap 'rm -rf "$fifo_dir"' EXIT
# Xvfb picks a free display number itself and reports it on -displayfd.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$fifo_dir"
}
trap cleanup EXIT

number=""
for _ in $(seq 1 200); do
  number="$(tr -dc '0-9' <"$fifo_dir/display" 2>/dev/null || true)"
  [ -n "$number" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.025
done
if [ -z "$number" ]; then
  echo "Xvfb did not start:" >&2
  cat "$fifo_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"

openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
# openbox manages the screen once it has set _NET_SUPPORTING_WM_CHECK.
for _ in $(seq 1 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.025
done

"$@"
