#!/usr/bin/env bash
# Installs what is needed, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole suite through CTest, then
# the clang build of every library and the fuzz smoke runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_TESTS=ON -DQUILLON_SANITIZE=ON >/dev/null
cmake --build build/test -j "$(bash scripts/build-jobs.sh)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/test && ctest --output-on-failure -j "$(nproc)" --timeout 300)
# Every library again with clang 14 (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), then short fixed runs of the fuzz targets on
# their seeds. Long runs: see tests/fuzz/README.md.
cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
cmake --build build/fuzz --target all_libraries -j "$(bash scripts/build-jobs.sh)"
cd build/fuzz && ctest --output-on-failure -j 4 --timeout 300
