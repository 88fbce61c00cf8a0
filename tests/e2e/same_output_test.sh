#!/usr/bin/env bash
# same_output_test.sh LINUX_E2E_TESTS WINE_RUN PREFIX WINDOWS_E2E_TESTS
#
# Runs QEVpatch's command-line, header and record tables with the Linux build
# and with the Windows build under wine, each test program writing what every
# case printed (QEV_TRANSCRIPT), and checks that both printed the same bytes
# and exit status. A case the Windows run cannot set up (a named pipe) is
# named; every other case must be there and equal. Exit 77 (skipped) when the
# Linux build is missing.
set -euo pipefail
linux=$1 wine_run=$2 prefix=$3 windows=$4
if [ ! -x "$linux" ]; then
  echo "no Linux build of the tests at $linux (cmake --build --preset release)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
filter='QevpatchCli.ArgumentsDecide*:QevpatchCli.HeaderIsChecked*:QevpatchCli.RecordCases*'
QEV_TRANSCRIPT=linux.txt "$linux" --gtest_filter="$filter" >linux.log || { cat linux.log; exit 1; }
# A relative name: the Windows program resolves it in the same directory.
QEV_TRANSCRIPT=windows.txt "$wine_run" "$prefix" "$windows" --gtest_filter="$filter" >windows.log ||
  { cat windows.log; exit 1; }
awk -F'\t' '
  FNR == NR { linux[$1 FS $2] = $0; order[++n] = $1 FS $2; next }
  { windows[$1 FS $2] = $0 }
  END {
    bad = 0; same = 0; skipped = ""
    for (i = 1; i <= n; ++i) {
      key = order[i]
      if (!(key in windows)) { print "missing on Windows: " key; bad = 1; continue }
      split(windows[key], w, "\t")
      if (w[3] == "-2") { skipped = skipped "\n  " key; continue }
      if (windows[key] != linux[key]) {
        print "differs: " key "\n  Linux:   " linux[key] "\n  Windows: " windows[key]
        bad = 1
        continue
      }
      ++same
    }
    for (key in windows) if (!(key in linux)) { print "only on Windows: " key; bad = 1 }
    print same " cases print the same bytes and status on Linux and Windows"
    if (skipped != "") print "not run on Windows:" skipped
    exit bad || same == 0
  }' linux.txt windows.txt
