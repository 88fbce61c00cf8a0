#!/bin/sh
# wine_run.sh PREFIX PROGRAM [ARG...]: runs a Windows program under wine in
# PREFIX, the prefix made on first use (once, even when several tests start
# together).
#
# A wineserver is kept for 60 seconds after the last program ends, so that
# programs run one after another share it. wine's own services start with
# the first program a server sees and live as long as the server, holding
# that program's standard output open; so each new server first runs a
# program of no interest with nothing of ours open, or a test's output would
# never end for the ctest or cmake reading it. (flock -o: the server started
# under the lock must not hold it.)
set -e
case $1 in
  /*) prefix=$1 ;;
  *) prefix=$PWD/$1 ;;
esac
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$prefix")"
flock -o "$prefix.lock" sh -c '
  if [ ! -e "$WINEPREFIX/.ready" ]; then
    if ! log=$(wineboot -i 2>&1 </dev/null); then
      echo "$log" >&2
      exit 1
    fi
    wineserver -w
    touch "$WINEPREFIX/.ready"
  fi
  if wineserver -p60 </dev/null >/dev/null 2>&1; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  fi'
exec wine "$@"
