#!/usr/bin/env bash
# Installs what is needed, then runs four stages:
# - gcc:  the test build (AddressSanitizer and UndefinedBehaviorSanitizer,
#         warnings as errors, precompiled headers) and the whole suite;
# - tsan: the clang build with ThreadSanitizer (a breach of the lock
#         annotations is an error) and the suites that start threads;
# - fuzz: the clang fuzz targets and their smoke runs;
# - bench: the benchmarks built with the tests off (not run).
# The builds run one after another on every core; each stage's suite starts
# when its build is done, beside the next build. Each stage writes
# build/logs/<stage>.log; each suite's counts are printed when it ends, the
# log of a failed stage is printed, and the run fails once every stage has
# ended, after a last line with the counts of all stages.
#
# Only the install step reaches the network (the package registries). The
# build and test stages then run in a network namespace of their own that has
# nothing but loopback, so no test can reach an address off this machine;
# tests that need test hosts create their own namespaces inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QUILLON_SEALED:-}" != 1 ]; then
  bash scripts/install-deps.sh
  bash scripts/npm-deps.sh
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net -- sh -c 'ip link set lo up && exec env QUILLON_SEALED=1 bash scripts/test.sh'
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    # The namespace needs root; the stages run as the calling user again.
    exec sudo -n --preserve-env unshare --net -- sh -c 'ip link set lo up &&
      exec setpriv --reuid="$1" --regid="$2" --init-groups env QUILLON_SEALED=1 bash scripts/test.sh' \
      sealed "$(id -u)" "$(id -g)"
  else
    echo "== cannot make a network namespace (neither root nor sudo): the stages run on this machine's network"
  fi
fi
# The presence beacon of any program a test starts goes to a loopback port
# nobody reads, unless the test names its own target.
export QUILLON_BEACON_TARGET=${QUILLON_BEACON_TARGET:-127.0.0.1:9}
jobs=$(bash scripts/build-jobs.sh)
logs=build/logs
mkdir -p "$logs"
started=$(date +%s)
note() { echo "== $1 ($(date -u +%T), $(( $(date +%s) - started )) s)"; }
# Line tables only: enough for the sanitizers' stack traces, and much less
# to compile, write and link than full debug information.
line_tables=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
# A compiler cache where one is installed, shared by every clone on the
# machine (paths below the clone are taken relative to it).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
# The builds take the whole machine one after another, at a lower priority
# than the suites, which start as soon as their own build is done and run
# beside the next build.
build() { nice -n 10 cmake --build "$@" -j "$jobs"; }

gcc_build() {
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_TESTS=ON -DQUILLON_SANITIZE=ON \
    -DQUILLON_WERROR=ON -DQUILLON_PCH=ON -DQUILLON_SHARED_LIBS=ON "${line_tables[@]}" "${launcher[@]}" >/dev/null
  build build/test
}
gcc_suite() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build/test && ctest --output-on-failure -j "$(nproc)" --timeout 300
}

# Suites whose code starts threads (the live values, the instruments and
# their links, the core services, the HTTP and WebSocket servers, the
# outward links, the files and their downloads); the end-to-end tests run
# the gcc build's program only. No precompiled headers here: this build
# still finds a file that leaves out an include it uses.
tsan_folders="core;Measurement;Device;UserInterface;links;files;autoFileDownload"
tsan_build() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_COMPILER=clang-14 -DQUILLON_TESTS=ON -DQUILLON_TSAN=ON -DQUILLON_SHARED_LIBS=ON \
    "-DQUILLON_TEST_FOLDERS=$tsan_folders" \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "${launcher[@]}" >/dev/null
  build build/tsan
}
tsan_suite() {
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  cd build/tsan && ctest --output-on-failure -j "$(( $(nproc) / 2 ))" --timeout 300
}

# Short fixed runs of the fuzz targets on their seeds (clang 14, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer). Long runs: see
# tests/fuzz/README.md.
fuzz_build() {
  cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    -DQUILLON_PCH=ON "${launcher[@]}" >/dev/null
  build build/fuzz --target fuzzers
}
fuzz_suite() {
  cd build/fuzz && ctest --output-on-failure -j 4 --timeout 300
}

# The benchmarks compile on every run, with the tests off as `bench/run`'s
# readers may build them, so one that no longer builds fails here; running
# them stays out of this script (bench/run).
bench_build() {
  cmake -S . -B build/bench-check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_BENCH=ON -DQUILLON_PCH=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DCMAKE_C_FLAGS_DEBUG=-g0 "${launcher[@]}" >/dev/null
  build build/bench-check
}
bench_suite() { echo "the benchmarks built; they are not run here"; }

# "N passed, N failed, N skipped" of a stage's suite, from CTest's summary
# line and its list of skipped tests; nothing for a stage without one.
suite_counts() {
  local log=$1 total failed skipped
  read -r total failed < <(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\2 \1/p' "$log" | tail -n 1) || true
  [ -n "${total:-}" ] || return 0
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  echo "$(( total - failed - skipped )) passed, $failed failed, $skipped skipped"
}

stages=(gcc tsan fuzz bench)
# A stage's build, then its suite in the background; output in the stage's
# log, exit status in <stage>.status. A failed build skips its suite only.
for stage in "${stages[@]}"; do
  rm -f "$logs/$stage.status"
  note "$stage: build (log in $logs/$stage.log)"
  if ( set -e; "${stage}_build" ) >"$logs/$stage.log" 2>&1; then
    note "$stage: suite"
    (
      set +e
      ( set -e; "${stage}_suite" ) >>"$logs/$stage.log" 2>&1
      rc=$?
      echo "$rc" >"$logs/$stage.status"
      counts=$(suite_counts "$logs/$stage.log")
      note "$stage: suite ended with status $rc${counts:+: $counts}"
    ) &
  else
    echo 1 >"$logs/$stage.status"
    note "$stage: build failed"
  fi
done
wait
failed=0
for stage in "${stages[@]}"; do
  rc=$(cat "$logs/$stage.status" 2>/dev/null || echo 1)
  if [ "$rc" != 0 ]; then
    failed=1
    echo "== $stage failed (status $rc); its log:"
    cat "$logs/$stage.log"
  fi
done
note "all stages ended"
# One closing line for the whole run: the stages' counts added up.
passed_all=0 failed_all=0 skipped_all=0
for stage in "${stages[@]}"; do
  read -r p f k < <(suite_counts "$logs/$stage.log" | sed -E 's/[^0-9]+/ /g') || continue
  passed_all=$((passed_all + p)) failed_all=$((failed_all + f)) skipped_all=$((skipped_all + k))
done
echo "$passed_all passed, $failed_all failed, $skipped_all skipped"
exit "$failed"
