#!/usr/bin/env bash
# Benchmarks `qevtool create` against the floor of reading both inputs once
# (`cat ORIGINAL MODIFIED > /dev/null`), on a sparse and a dense pair, with
# its fingerprint (the default) and without (--no-fingerprint): the
# difference is what hashing both inputs costs.
#
#   bench/create_run.sh               build in release, run both pairs, clean up
#   bench/create_run.sh sparse        only this pair
#
# Environment: QEV_BENCH_MIB (size of each ORIGINAL, default 1024),
# QEV_BENCH_RUNS (timed runs of the sparse pair, default 3; the median is
# shown, and the largest peak), QEV_BENCH_DENSE_RUNS (the same for the dense
# pair, default 1: it takes some 20 seconds a GiB), QEV_BENCH_BUILD (build directory, default build-bench in the
# repository), QEV_BENCH_TMP (where the data goes, default $TMPDIR or /tmp;
# needs four times QEV_BENCH_MIB free).
#
# Both inputs are read once before timing, so create and the floor both read
# from the page cache. Peak memory is the largest resident set (GNU time's
# %M: heap, stacks, the program's own pages). Every patch is checked by
# applying it with QEVpatch to a copy of ORIGINAL (not timed). Targets: at
# most 2.0 times the floor on the sparse pair, under 16 MiB on both, and the
# fingerprint at most about 20% of create's time.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QEV_BENCH_BUILD:-$repo/build-bench}
sparse_runs=${QEV_BENCH_RUNS:-3}
dense_runs=${QEV_BENCH_DENSE_RUNS:-1}
mib=${QEV_BENCH_MIB:-1024}
gnu_time=/usr/bin/time

if ! "$gnu_time" -f %M true >/dev/null 2>&1; then
  echo "create_run.sh: needs GNU time at $gnu_time (Debian package time)" >&2
  exit 2
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qevtool QEVpatch qev_bench_create_gen >/dev/null

work=$(mktemp -d "${QEV_BENCH_TMP:-${TMPDIR:-/tmp}}/qev-create-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# timed OUT_RSS_FILE COMMAND...: runs the command under GNU time, prints its
# wall time in milliseconds; the peak resident set (KiB) goes to the file.
timed() {
  local rss_file=$1
  shift
  local start=$EPOCHREALTIME
  "$gnu_time" -f %M -o "$rss_file" "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f\n", (e - s) * 1000 }'
}

bench_pair() {
  local kind=$1 dir=$work/$1
  mkdir -p "$dir"
  "$build/bench/qev_bench_create_gen" "$kind" "$dir" "$mib" >/dev/null
  local orig=$dir/original mod=$dir/modified patch=$dir/patch.qev
  cat "$orig" "$mod" >/dev/null
  local create_ms=() plain_ms=() floor_ms=() peak=0 i ms rss runs=$sparse_runs
  [[ $kind == dense ]] && runs=$dense_runs
  for ((i = 0; i < runs; ++i)); do
    floor_ms+=("$(timed "$dir/rss" sh -c 'cat "$1" "$2" >/dev/null' sh "$orig" "$mod")")
    rm -f "$patch"
    create_ms+=("$(timed "$dir/rss" "$build/tools/qevtool/qevtool" create "$orig" "$mod" "$patch")")
    rss=$(tail -n 1 "$dir/rss")
    ((rss > peak)) && peak=$rss
    rm -f "$dir/plain.qev"
    plain_ms+=("$(timed "$dir/rss" "$build/tools/qevtool/qevtool" create --no-fingerprint \
      "$orig" "$mod" "$dir/plain.qev")")
  done
  cp "$orig" "$dir/check"
  "$build/src/QEVpatch" -q "$dir/check" "$patch"
  if ! cmp -s "$dir/check" "$mod"; then
    echo "create_run.sh: the $kind patch does not give MODIFIED" >&2
    exit 1
  fi
  rm -f "$dir/check"
  local c p f
  c=$(printf '%s\n' "${create_ms[@]}" | median)
  p=$(printf '%s\n' "${plain_ms[@]}" | median)
  f=$(printf '%s\n' "${floor_ms[@]}" | median)
  printf '%-7s %8s MiB %10s ms %10s ms %10s ms %7s %7s %10s KiB %12s\n' "$kind" "$mib" \
    "$c" "$p" "$f" "$(awk -v c="$c" -v p="$p" 'BEGIN { printf "%+.0f%%", (c - p) * 100 / c }')" \
    "$(awk -v c="$c" -v f="$f" 'BEGIN { printf "%.2fx", c / f }')" "$peak" \
    "$(stat -c %s "$patch")"
  rm -f "$orig" "$mod" "$patch" "$dir/plain.qev"
}

printf '%-7s %12s %13s %13s %13s %7s %7s %14s %12s\n' "pair" "size" "create" \
  "no fingerprint" "floor" "hashing" "ratio" "peak RSS" "patch bytes"
kinds=("$@")
((${#kinds[@]} == 0)) && kinds=(sparse dense)
for kind in "${kinds[@]}"; do
  case $kind in
    sparse | dense) bench_pair "$kind" ;;
    *)
      echo "create_run.sh: unknown pair $kind (sparse or dense)" >&2
      exit 2
      ;;
  esac
done
