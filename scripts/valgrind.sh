#!/usr/bin/env bash
# Runs every test under valgrind's memcheck: a plain debug build (no
# sanitizers, which do not mix with valgrind), each test a memcheck run, any
# memory error or leak failing it.
#
#   scripts/valgrind.sh
#   QEV_VALGRIND_BUILD_DIR=dir   build somewhere other than build/valgrind
#   QEV_VALGRIND_TESTS=regex     run only the tests whose names match
#
# The programs that the tests start (QEVpatch, qevtool) run under memcheck as
# well, except in the fault tests: those trace their child, fill disks and set
# file size limits under it, which memcheck's own machinery would disturb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
build=${QEV_VALGRIND_BUILD_DIR:-$root/build/valgrind}
only=${QEV_VALGRIND_TESTS:-.}

if ! command -v valgrind >/dev/null; then
  qev_apt_install valgrind || exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQEV_WARNINGS_AS_ERRORS=ON \
  -DMEMORYCHECK_COMMAND="$(command -v valgrind)" >/dev/null
cmake --build "$build" -j "$(nproc)"

# A distinct status, so that a memcheck error in a program under test is not
# mistaken for one of its own statuses.
options="-q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --num-callers=30"
status=0
echo "== memcheck: tests and the programs they start"
ctest --test-dir "$build" -T memcheck -j "$(nproc)" -R "$only" -E '^Fault' --output-on-failure \
  --overwrite MemoryCheckCommandOptions="$options --trace-children=yes --trace-children-skip=/bin/*,/usr/bin/*" ||
  status=1
echo "== memcheck: fault tests (their programs run natively)"
ctest --test-dir "$build" -T memcheck -j "$(nproc)" -R "^Fault.*$only" --output-on-failure \
  --overwrite MemoryCheckCommandOptions="$options" || status=1
exit $status
