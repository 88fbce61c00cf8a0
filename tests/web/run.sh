#!/usr/bin/env bash
# The browser tests: builds the page's WebAssembly part, installs the pinned
# puppeteer-core (npm ci) and runs tests/web/web_test.mjs in headless
# chromium against the release build's QEVpatch and qevtool (QEV_BIN_DIR
# points elsewhere). Output and screenshots land in build/web-test/.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
qev_install_web_deps tests
scripts/web.sh --build
# The programs compared against: the release tree, brought up to date
# (nothing to do after scripts/test.sh), unless QEV_BIN_DIR names others.
if [ -z "${QEV_BIN_DIR:-}" ]; then
  [ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
  cmake --build --preset release -j "${QEV_JOBS:-6}" >/dev/null
fi
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
node --test --test-concurrency=1 tests/web/web_test.mjs
