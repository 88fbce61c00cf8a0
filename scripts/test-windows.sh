#!/usr/bin/env bash
# Cross-builds the Windows programs (the `windows` preset: mingw-w64, static,
# warnings as errors) and runs their tests under wine, in a wine prefix of
# the build's own (build/windows/wine) with one wineserver kept for the whole
# run. The release tree's QEVpatch is built too: the Windows QEVpatch's output
# is compared with it byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qev_install_deps
qev_install_windows_deps
jobs=${QEV_JOBS:-$(nproc)}
start=$SECONDS

echo "== release build (QEVpatch, to compare with)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target QEVpatch e2e_tests >/dev/null

echo "== windows build"
cmake --preset windows >/dev/null
prefix=$PWD/build/windows/wine
# The prefix is made once (wine's first start takes a while); wine_run.sh
# keeps one wineserver for all the programs the build and the tests start.
cmake/wine_run.sh "$prefix" cmd.exe /c exit
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null || true' EXIT
cmake --build --preset windows -j "$jobs"

echo "== windows tests (under wine)"
ctest --preset windows -j "$jobs"
echo "windows build and tests: $((SECONDS - start)) s"
