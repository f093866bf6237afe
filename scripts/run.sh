#!/usr/bin/env bash
# Installs what is missing, builds the panel and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAYDESK_BUILD_TESTS=OFF -DRELAYDESK_BUILD_BENCH=OFF >/dev/null
cmake --build build
exec build/app/relaydesk
