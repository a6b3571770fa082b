#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, checks the source format, builds
# everything and runs every test:
# once in a normal build with warnings as errors, once with AddressSanitizer
# and UndefinedBehaviorSanitizer, once with ThreadSanitizer; then runs each
# fuzz target briefly in a clang build of its own. Each GUI test runs under a
# private Xvfb display with a window manager (tools/with-display.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
bash tools/check-format.sh

jobs="$(nproc)"
# Every test that passed only on a later try, as "build: test"; printed at the
# end, since a retry is a fault to mend even when the run is green.
retried="$(mktemp)"
# Every test that skipped itself: such a test never runs here, so the run
# fails once all builds have run.
skipped="$(mktemp)"
run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DVELQUORA_WERROR=ON -DVELQUORA_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
  # A test that fails is tried again (twice at most) so that one lost race
  # does not hide the rest of the run; each retry is listed at the end.
  local log="$dir/ctest-output.log" status=0
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 90 --repeat until-pass:3 \
    2>&1 | tee "$log" || status=$?
  # ctest marks each failed try with ***Failed, ***Timeout, ***Exception or
  # "Subprocess aborted" (and the like) on its result line; a test that skips
  # itself (***Skipped) did not fail.
  grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" | grep -vE '( Passed|\*\*\*Skipped) +[0-9.]+ sec' \
    | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*$/\1/' | sort -u \
    | sed "s|^|$(basename "$dir"): |" >>"$retried" || true
  grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$log" \
    | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*$/\1/' | sort -u \
    | sed "s|^|$(basename "$dir"): |" >>"$skipped" || true
  return "$status"
}
report_retries() {
  if [ -s "$retried" ]; then
    echo "Tests that failed at least once (passed on a retry unless reported failed above):"
    sed 's/^/  /' "$retried"
  else
    echo "No test needed a retry."
  fi
}
trap 'report_retries; rm -f "$retried" "$skipped"' EXIT

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUORA_BUILD_BENCH=ON

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVELQUORA_SANITIZE=ON -DVELQUORA_BUILD_BENCH=OFF

# Optimised: ThreadSanitizer costs enough on its own, and the Debug build
# above already runs the assertions.
export TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp:second_deadlock_stack=1"
run_suite build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUORA_SANITIZE=thread -DVELQUORA_BUILD_BENCH=OFF

# The fuzz targets run with AddressSanitizer and UndefinedBehaviorSanitizer,
# under the options above.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUORA_WERROR=ON \
  -DVELQUORA_FUZZ=ON
cmake --build build/fuzz -j "$jobs"
ctest --test-dir build/fuzz --output-on-failure --no-tests=error -j "$jobs"

if [ -s "$skipped" ]; then
  echo "Tests that skipped themselves (each must run here):"
  sed 's/^/  /' "$skipped"
  exit 1
fi
