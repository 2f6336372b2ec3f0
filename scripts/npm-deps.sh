#!/usr/bin/env bash
# Installs the pinned npm packages from their lock files: the pages' chart
# library (cmake/vendor) and the browser tests' driver (tests/browser). A
# folder whose node_modules already matches its lock file is left as it is,
# so this also runs where the registry cannot be reached once it has run.
#
#   scripts/npm-deps.sh            both folders
#   scripts/npm-deps.sh DIR...     the named folders only
set -euo pipefail
cd "$(dirname "$0")/.."
folders=("$@")
((${#folders[@]})) || folders=(cmake/vendor tests/browser)
for dir in "${folders[@]}"; do
  stamp=$dir/node_modules/.installed-lock.json
  if ! cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null; then
    # Packages already in npm's cache are taken from it without asking the
    # registry, so a machine that cannot reach it goes on at once.
    (cd "$dir" && npm ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
# npm keeps the packages' own (old) file times; the build copies the chart
# library when its files are older than the lock file, so make them newer.
uplot=cmake/vendor/node_modules/uplot/dist
if [ -d "$uplot" ]; then touch "$uplot/uPlot.iife.min.js" "$uplot/uPlot.min.css"; fi
