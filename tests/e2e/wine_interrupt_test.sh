#!/usr/bin/env bash
# qevtool.exe interrupted while it writes an output, run under wine, which
# turns SIGINT into the console's Ctrl-C: the temporary file beside the
# output is removed, no output appears, and the run ends with the status
# Windows gives an interrupted program (STATUS_CONTROL_C_EXIT, of which a
# Linux parent sees the low byte, 58). Both commands that write an output
# are interrupted while reading standard input, their output begun.
#   wine_interrupt_test.sh LAUNCHER... QEVTOOL_EXE
set -uo pipefail
qevtool=${*: -1}
launcher=("${@:1:$#-1}")
dir=$(mktemp -d)
feeder=
trap '[ -n "$feeder" ] && kill "$feeder" 2>/dev/null; rm -rf "$dir"' EXIT
head -c 1048576 /dev/zero | tr '\0' m >"$dir/modified"
head -c 4096 /dev/zero >"$dir/original"
"${launcher[@]}" "$qevtool" create -q "$dir/original" "$dir/modified" \
  "$dir/p.qev" || { echo "FAIL: cannot make a patch"; exit 1; }
temps() { find "$dir" -maxdepth 1 -name '.qevtool-*' | wc -l; }
fail=0
for command in create apply; do
  case $command in
    create) args=(create -f - "$dir/modified" "$dir/out") ;;
    apply) args=(apply --ignore-fingerprint -o "$dir/out" - "$dir/p.qev") ;;
  esac
  rm -f "$dir/in"
  mkfifo "$dir/in"
  # Standard input stays open: the command waits for the rest of it with
  # its output's temporary file made.
  (head -c 4096 /dev/zero; sleep 60) >"$dir/in" &
  feeder=$!
  "${launcher[@]}" "$qevtool" "${args[@]}" <"$dir/in" &
  pid=$!
  for _ in $(seq 300); do
    [ "$(temps)" -gt 0 ] && break
    sleep 0.1
  done
  if [ "$(temps)" -eq 0 ]; then
    echo "FAIL: $command: no temporary file appeared"
    fail=1
  fi
  sleep 0.5
  kill -INT "$pid"
  wait "$pid"
  status=$?
  kill "$feeder" 2>/dev/null
  wait "$feeder" 2>/dev/null
  feeder=
  [ "$status" -eq 58 ] || { echo "FAIL: $command: status $status, not 58"; fail=1; }
  [ "$(temps)" -eq 0 ] || { echo "FAIL: $command: a temporary file is left:"; ls -a "$dir"; fail=1; }
  [ ! -e "$dir/out" ] || { echo "FAIL: $command: an output appeared"; fail=1; }
  [ $fail -eq 0 ] && echo "$command interrupted: nothing left, status $status"
done
exit $fail
