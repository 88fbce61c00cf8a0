#!/usr/bin/env bash
# Builds everything twice (release, and debug under ASan+UBSan), warnings as
# errors, and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qev_install_deps
jobs=$(nproc)
for preset in release dev; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done
