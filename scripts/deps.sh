#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when any is missing.
# Sourced by the other scripts; does nothing when everything is there.

# Installs the Debian packages named (none: nothing to do) when root with
# apt-get; otherwise names them and fails.
qev_apt_install() {
  [ $# -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "missing packages: $* (install them, e.g. sudo apt-get install $*)" >&2
    return 1
  fi
  echo "installing: $*"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

qev_install_deps() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  command -v make >/dev/null || missing+=(make)
  [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
  [ -e /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
  [ -e /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
  [ -e /usr/include/xxhash.h ] || missing+=(libxxhash-dev)
  qev_apt_install "${missing[@]}"
}

# The browser page: emscripten builds the WebAssembly part (scripts/web.sh);
# its tests also need chromium and npm (tests/web/).
qev_install_web_deps() {
  local missing=()
  command -v emcmake >/dev/null || missing+=(emscripten)
  command -v python3 >/dev/null || missing+=(python3)
  if [ "${1:-}" = tests ]; then
    command -v chromium >/dev/null || missing+=(chromium)
    command -v npm >/dev/null || missing+=(npm)
  fi
  qev_apt_install "${missing[@]}"
}

# The Windows programs (the `windows` preset): mingw-w64's x86_64 compiler in
# its posix threading variant (std::thread needs it), GoogleTest's sources to
# build the tests with it, and 64-bit wine to run them (scripts/test-windows.sh).
qev_install_windows_deps() {
  local missing=()
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
  [ -e /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
  { command -v wine >/dev/null && [ -x /usr/lib/wine/wine64 ]; } || missing+=(wine wine64)
  command -v flock >/dev/null || missing+=(util-linux)
  qev_apt_install "${missing[@]}"
}
