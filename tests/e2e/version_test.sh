#!/usr/bin/env bash
# One version everywhere: qevtool --version and the built man pages say the
# project's version.
#   version_test.sh VERSION QEVTOOL MAN_PAGE.gz...
set -uo pipefail
version=$1 qevtool=$2
shift 2
status=0
got=$("$qevtool" --version)
[ "$got" = "qevtool $version" ] || { echo "FAIL: qevtool --version says '$got', not 'qevtool $version'"; status=1; }
for page in "$@"; do
  th=$(zcat "$page" | grep -m1 '^\.TH ')
  [[ $th == *" $version\""* ]] || { echo "FAIL: $page: '$th' does not carry version $version"; status=1; }
done
[ $status -eq 0 ] && echo "version $version everywhere"
exit $status
