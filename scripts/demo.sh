#!/usr/bin/env bash
# Builds QEVpatch and qevtool (release preset), applies the shipped example
# patch to a copy of the shipped example target, showing the bytes before
# and after, and lets qevtool confirm the result.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qev_install_deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target QEVpatch qevtool >/dev/null
qevpatch=build/release/src/QEVpatch
qevtool=build/release/tools/qevtool/qevtool
echo "built $qevpatch and $qevtool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/hello.txt "$work/hello.txt"
echo "before:"; od -A d -c "$work/hello.txt"
status=0
"$qevpatch" "$work/hello.txt" examples/hello.qev || status=$?
echo; echo "exit status: $status"
echo "after:"; od -A d -c "$work/hello.txt"
echo "qevtool check:"
"$qevtool" check "$work/hello.txt" examples/hello.qev || status=$?
exit $status
