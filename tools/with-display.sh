#!/usr/bin/env bash
# Runs a command under a private Xvfb display with the openbox window manager,
# so that focus, fullscreen, iconify and stacking behave as on a desktop and
# tests running side by side cannot steal each other's focus or windows.
# Usage: tools/with-display.sh COMMAND [ARGS...]
set -euo pipefail

# Listing a test program's tests (as ctest does before it runs them) opens no
# window: no display is started for it.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

work_dir="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
cmd_pid=""

# Sends TERM, gives the process a moment, then KILL: a server or window
# manager that hangs on its way out must not keep this script (and the pipe
# that the test runner reads) open.
stop_process() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  # Whatever the command left running in its process group (a program a test
  # started and lost track of) would hold the test runner's output pipe open
  # after the command itself has ended.
  [ -n "$cmd_pid" ] && kill -KILL -- "-$cmd_pid" 2>/dev/null || true
  stop_process "$wm_pid"
  stop_process "$xvfb_pid"
  wait 2>/dev/null || true
  rm -rf "$work_dir"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and reports it on -displayfd.
# Without -noreset it resets whenever its last client leaves, and a client
# that connects meanwhile (the window manager, say) is refused.
Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp 3>"$work_dir/display" \
  >"$work_dir/xvfb.log" 2>&1 &
xvfb_pid=$!

number=""
for _ in $(seq 1 400); do
  number="$(tr -dc '0-9' 2>/dev/null <"$work_dir/display" || true)"
  [ -n "$number" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.025
done
if [ -z "$number" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"

# openbox manages the screen once it has set _NET_SUPPORTING_WM_CHECK. One
# that could not open the display is started again.
wm_ready=""
for _ in $(seq 1 400); do
  if [ -z "$wm_pid" ] || ! kill -0 "$wm_pid" 2>/dev/null; then
    [ -n "$wm_pid" ] && wait "$wm_pid" 2>/dev/null || true
    openbox --sm-disable >/dev/null 2>&1 &
    wm_pid=$!
  fi
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    wm_ready=1
    break
  fi
  sleep 0.025
done
if [ -z "$wm_ready" ]; then
  echo "with-display.sh: the window manager did not come up on $DISPLAY" >&2
  exit 1
fi

# In a process group of its own, so that cleanup finds what it leaves behind.
set -m
"$@" &
cmd_pid=$!
set +m
rc=0
wait "$cmd_pid" || rc=$?
exit "$rc"
