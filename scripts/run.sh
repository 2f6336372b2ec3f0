#!/usr/bin/env bash
# Installs what is needed, builds a release build and runs the gateway.
# The data folder (config.json, logs, databases) is the executable's folder: build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The simulator lives with the tests: configure them (only the two programs are built).
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=ON >/dev/null
cmake --build build/release -j "$(bash scripts/build-jobs.sh)" --target quillon quillon-sim
exec build/release/quillon
