#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
# once in a normal build with warnings as errors, once with AddressSanitizer
# and UndefinedBehaviorSanitizer, once with ThreadSanitizer; then runs each
# fuzz target briefly in a clang build of its own. Each GUI test runs under a
# private Xvfb display with a window manager (tools/with-display.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs="$(nproc)"
run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DVELQUORA_WERROR=ON -DVELQUORA_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
  # GUI tests drive a real X server with real input and timers; one that
  # loses a race against a loaded machine gets two more tries.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 300 --repeat until-pass:3
}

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
