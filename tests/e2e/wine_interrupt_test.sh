#!/usr/bin/env bash
# qevtool.exe interrupted while it writes an output, run under wine, which
# turns SIGINT into the console's Ctrl-C: the temporary file beside the
# output is removed, no output appears, and the run ends with the status
# Windows gives an interrupted program (STATUS_CONTROL_C_EXIT, of which a
# Linux parent sees the low byte, 58).
#   wine_interrupt_test.sh LAUNCHER... QEVTOOL_EXE
set -uo pipefail
qevtool=${*: -1}
launcher=("${@:1:$#-1}")
dir=$(mktemp -d)
feeder=
trap '[ -n "$feeder" ] && kill "$feeder" 2>/dev/null; rm -rf "$dir"' EXIT
head -c 1048576 /dev/zero | tr '\0' m >"$dir/modified"
mkfifo "$dir/original"
# ORIGINAL comes through a pipe that stays open: create waits for it with
# its output's temporary file made.
(head -c 4096 /dev/zero; sleep 60) >"$dir/original" &
feeder=$!
"${launcher[@]}" "$qevtool" create -f - "$dir/modified" "$dir/out.qev" \
  <"$dir/original" &
pid=$!
temps() { find "$dir" -maxdepth 1 -name '.qevtool-*' | wc -l; }
for _ in $(seq 300); do
  [ "$(temps)" -gt 0 ] && break
  sleep 0.1
done
[ "$(temps)" -gt 0 ] || { echo "FAIL: no temporary file appeared"; exit 1; }
sleep 0.5
kill -INT "$pid"
wait "$pid"
status=$?
fail=0
[ "$status" -eq 58 ] || { echo "FAIL: status $status, not 58"; fail=1; }
[ "$(temps)" -eq 0 ] || { echo "FAIL: a temporary file is left:"; ls -a "$dir"; fail=1; }
[ ! -e "$dir/out.qev" ] || { echo "FAIL: an output appeared"; fail=1; }
[ $fail -eq 0 ] && echo "interrupted: nothing left, status $status"
exit $fail
