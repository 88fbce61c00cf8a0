#!/usr/bin/env bash
# Builds QEVpatch and applies the shipped example patch to a copy of the
# shipped example target, showing the bytes before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qev_install_deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target QEVpatch >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/hello.txt "$work/hello.txt"
echo "before:"; od -A d -c "$work/hello.txt"
status=0
build/release/src/QEVpatch "$work/hello.txt" examples/hello.qev || status=$?
echo; echo "exit status: $status"
echo "after:"; od -A d -c "$work/hello.txt"
