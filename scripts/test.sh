#!/usr/bin/env bash
# Installs what is needed, then:
# 1. the test build (gcc, AddressSanitizer and UndefinedBehaviorSanitizer,
#    warnings as errors) and the whole suite through CTest;
# 2. the clang build of the whole tree with ThreadSanitizer (a breach of
#    the lock annotations is an error) and the suites that start threads
#    under it;
# 3. the clang fuzz targets and their smoke runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(bash scripts/build-jobs.sh)
step() { echo "== $1 ($(date -u +%T))"; }
# Line tables only: enough for the sanitizers' stack traces, and much less
# to compile, write and link than full debug information.
line_tables=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)

step "gcc test build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_TESTS=ON -DQUILLON_SANITIZE=ON \
  -DQUILLON_WERROR=ON "${line_tables[@]}" >/dev/null
cmake --build build/test -j "$jobs"
step "suite"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build/test && ctest --output-on-failure -j "$(nproc)" --timeout 300
)

# Suites whose code starts threads (the live values, the instruments and
# their links, the core services); the end-to-end tests run the gcc build's
# program only.
tsan_folders="core;Measurement;Device"
step "clang ThreadSanitizer build"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DQUILLON_TESTS=ON -DQUILLON_TSAN=ON "-DQUILLON_TEST_FOLDERS=$tsan_folders" \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" >/dev/null
cmake --build build/tsan -j "$jobs"
step "suites under ThreadSanitizer"
(
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  cd build/tsan && ctest --output-on-failure -j "$(( $(nproc) / 2 ))" --timeout 300
)

# Short fixed runs of the fuzz targets on their seeds (clang 14, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer). Long runs: see
# tests/fuzz/README.md.
step "clang fuzz targets"
cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
cmake --build build/fuzz --target fuzzers -j "$jobs"
step "fuzz smoke runs"
cd build/fuzz && ctest --output-on-failure -j 4 --timeout 300
