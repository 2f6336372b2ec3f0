#!/usr/bin/env bash
# Runs clang-tidy-14 with the checks of .clang-tidy over the sources under
# src/ (or the files given), using the compile commands of a clang build
# (default build/tsan, as scripts/test.sh makes it). Not part of CI: a run
# over the whole tree costs about as much as a build.
# Usage: scripts/tidy.sh [-p build-dir] [file...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/tsan
if [ "${1:-}" = -p ]; then build=$2; shift 2; fi
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: build first" >&2; exit 2; }
if (($#)); then
  exec run-clang-tidy-14 -p "$build" -quiet -j "$(bash scripts/build-jobs.sh)" "$@"
fi
exec run-clang-tidy-14 -p "$build" -quiet -j "$(bash scripts/build-jobs.sh)" "$PWD/src/"
