#!/usr/bin/env bash
# Checks of tools/with-display.sh, the wrapper every GUI test runs under.
# Usage: test_with_display.sh PATH/TO/with-display.sh
set -uo pipefail
wrapper="$1"
failed=0

# A program that the command leaves running must not keep the wrapper's
# output open: the test runner reads it to the end.
started=$(date +%s)
"$wrapper" sh -c 'sleep 60 & echo left-behind' | cat >/dev/null
took=$(( $(date +%s) - started ))
if [ "$took" -ge 30 ]; then
  echo "FAIL: the output stayed open ${took} s after the command ended" >&2
  failed=1
fi

# The command's status comes through.
"$wrapper" sh -c 'exit 3'
rc=$?
if [ "$rc" -ne 3 ]; then
  echo "FAIL: status $rc instead of 3" >&2
  failed=1
fi

# Listing a test program's tests (what ctest does before a run) starts no
# display, and the listing's status and output come through.
listed=$(env -u DISPLAY "$wrapper" sh -c 'echo "display=${DISPLAY:-none} $1"; exit 4' sh --gtest_list_tests)
rc=$?
if [ "$listed" != "display=none --gtest_list_tests" ] || [ "$rc" -ne 4 ]; then
  echo "FAIL: a listing ran as \"$listed\" with status $rc" >&2
  failed=1
fi

# Many displays coming up side by side: each command finds its window
# manager running.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for round in 1 2; do
  for i in $(seq 1 16); do
    "$wrapper" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK' >"$dir/$round.$i" 2>&1 &
  done
  wait
done
if grep -L 'window id' "$dir"/* | grep -q .; then
  echo "FAIL: a command ran without a window manager:" >&2
  grep -L 'window id' "$dir"/* | head -3 | xargs cat >&2
  failed=1
fi
exit "$failed"
