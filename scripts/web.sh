#!/usr/bin/env bash
# Builds the browser page's WebAssembly part (web/wasm/) with emscripten,
# installing it when missing, then serves web/ on 127.0.0.1.
#   scripts/web.sh [PORT]    build, then serve http://127.0.0.1:PORT/ (8000 by default)
#   scripts/web.sh --build   build only
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qev_install_deps
qev_install_web_deps

# Debian's emscripten runs its tools with whatever node is first on PATH and
# needs Debian's node modules; a cache set elsewhere confuses it.
unset EM_CACHE
if [ -d /usr/share/nodejs ]; then
  export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
fi

emcmake cmake -S web -B build/web -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/web -j "${QEV_JOBS:-6}"

[ "${1:-}" = --build ] && exit 0
port="${1:-8000}"
echo "serving web/ at http://127.0.0.1:$port/ (Ctrl-C stops it)"
exec python3 -m http.server --bind 127.0.0.1 --directory web "$port"
