#!/bin/sh
# wine_run.sh PREFIX PROGRAM [ARG...]: runs a Windows program under wine in
# PREFIX. The prefix is made on first use, once even when several tests
# start together, and a wineserver is kept for 30 seconds after the last
# program ends, so that each run does not pay for starting one.
set -e
case $1 in
  /*) prefix=$1 ;;
  *) prefix=$PWD/$1 ;;
esac
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -e "$prefix/.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '
    [ -e "$WINEPREFIX/.ready" ] && exit 0
    if ! log=$(wineboot -i 2>&1); then
      echo "$log" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.ready"'
fi
wineserver -p30 2>/dev/null || true
exec wine "$@"
