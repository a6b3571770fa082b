#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the viewer and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUORA_BUILD_TESTS=OFF -DVELQUORA_BUILD_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target velquora-viewer velquora-sim-phone
exec build/release/velquora-viewer
