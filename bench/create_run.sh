#!/usr/bin/env bash
# Benchmarks `qevtool create` against the floor of reading both inputs once
# (`cat ORIGINAL MODIFIED > /dev/null`), with its fingerprint (the default)
# and without (--no-fingerprint): the difference is what hashing both inputs
# costs. The pairs are of every kind the encoder meets:
#
#   append-random  64 MiB of random bytes appended onto 1 MiB
#   append-binary  the same with bytes shaped like an executable's
#   shift          64 MiB shaped like an executable, a byte inserted every
#                  1 to 8 KiB (everything after each insertion moves)
#   dense          an edit every 1 to 200 bytes, 64 MiB
#   dense-big      the same, QEV_BENCH_MIB MiB
#   sparse         a few hundred small edits in QEV_BENCH_MIB MiB
#   rebuilt        a program compiled twice, with one line of its source
#                  changed in between (made here, with the C++ compiler)
#
#   bench/create_run.sh               build in release, run every pair, clean up
#   bench/create_run.sh shift sparse  only these pairs
#
# Every generated pair comes from a fixed seed (QEV_BENCH_SEED, default 1).
# Environment: QEV_BENCH_MIB (size of the big dense and sparse pairs,
# default 1024), QEV_BENCH_APPEND_MIB (size of the appended, shifted and
# dense pairs, default 64), QEV_BENCH_RUNS (timed runs of each pair, default
# 3; the median is shown, and the largest peak), QEV_BENCH_BIG_RUNS (the
# same for the pairs of QEV_BENCH_MIB, default 1), QEV_BENCH_BUILD (build
# directory, default a temporary one outside the checkout, removed at the
# end), QEV_BENCH_TMP (where the data goes, default $TMPDIR or /tmp; needs
# three times QEV_BENCH_MIB free), QEV_BENCH_THREADS (create's -j, default
# one per core).
#
# Both inputs are read once before timing, so create and the floor both read
# from the page cache. Peak memory is the largest resident set (GNU time's
# %M: heap, stacks, the program's own pages). The size shown is that of the
# patch without a fingerprint, the encoder's alone. Both patches are checked
# by applying them with QEVpatch to a copy of ORIGINAL (not timed) before the
# line is printed. Targets: at most 10 times the floor on the pairs of 64 MiB
# or more, at most 1.5 on the sparse one; under 16 MiB on every pair; the
# fingerprint at most about 20% of create's time.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${QEV_BENCH_RUNS:-3}
big_runs=${QEV_BENCH_BIG_RUNS:-1}
mib=${QEV_BENCH_MIB:-1024}
append_mib=${QEV_BENCH_APPEND_MIB:-64}
seed=${QEV_BENCH_SEED:-1}
threads=()
[[ -n ${QEV_BENCH_THREADS:-} ]] && threads=(-j "$QEV_BENCH_THREADS")
gnu_time=/usr/bin/time

if ! "$gnu_time" -f %M true >/dev/null 2>&1; then
  echo "create_run.sh: needs GNU time at $gnu_time (Debian package time)" >&2
  exit 2
fi

work=$(mktemp -d "${QEV_BENCH_TMP:-${TMPDIR:-/tmp}}/qev-create-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
build=${QEV_BENCH_BUILD:-$work/build}

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qevtool QEVpatch qev_bench_create_gen >/dev/null
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")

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
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", (e - s) * 1000 }'
}

# make_rebuilt DIR: a program built twice from sources one line apart. The
# added line comes early in main, so the code after it moves.
make_rebuilt() {
  local dir=$1
  cp "$repo/bench/create_gen.cpp" "$repo/bench/rng.h" "$dir/"
  sed 's|^  const std::string kind = argv\[1\];|&\n  if (argc > 9) std::printf("%s\\n", argv[9]);|' \
    "$dir/create_gen.cpp" >"$dir/changed.cpp"
  if cmp -s "$dir/create_gen.cpp" "$dir/changed.cpp"; then
    echo "create_run.sh: the rebuilt pair's source change did not apply" >&2
    exit 1
  fi
  "$cxx" -O2 -o "$dir/original" "$dir/create_gen.cpp"
  "$cxx" -O2 -o "$dir/modified" "$dir/changed.cpp"
}

bench_pair() {
  local name=$1 dir=$work/$1 n=$runs
  mkdir -p "$dir"
  case $name in
    append-random | append-binary | shift | dense)
      "$build/bench/qev_bench_create_gen" "$name" "$dir" "$append_mib" "$seed" >/dev/null ;;
    dense-big)
      "$build/bench/qev_bench_create_gen" dense "$dir" "$mib" "$seed" >/dev/null
      n=$big_runs ;;
    sparse)
      "$build/bench/qev_bench_create_gen" sparse "$dir" "$mib" "$seed" >/dev/null
      n=$big_runs ;;
    rebuilt) make_rebuilt "$dir" ;;
  esac
  local orig=$dir/original mod=$dir/modified patch=$dir/patch.qev plain=$dir/plain.qev
  cat "$orig" "$mod" >/dev/null
  local create_ms=() plain_ms=() floor_ms=() peak=0 i rss p
  for ((i = 0; i < n; ++i)); do
    floor_ms+=("$(timed "$dir/rss" sh -c 'cat "$1" "$2" >/dev/null' sh "$orig" "$mod")")
    rm -f "$patch" "$plain"
    create_ms+=("$(timed "$dir/rss" "$build/tools/qevtool/qevtool" create "${threads[@]}" "$orig" "$mod" "$patch")")
    rss=$(tail -n 1 "$dir/rss")
    ((rss > peak)) && peak=$rss
    plain_ms+=("$(timed "$dir/rss" "$build/tools/qevtool/qevtool" create "${threads[@]}" --no-fingerprint \
      "$orig" "$mod" "$plain")")
    rss=$(tail -n 1 "$dir/rss")
    ((rss > peak)) && peak=$rss
  done
  for p in "$patch" "$plain"; do
    cp "$orig" "$dir/check"
    "$build/src/QEVpatch" -q "$dir/check" "$p"
    if ! cmp -s "$dir/check" "$mod"; then
      echo "create_run.sh: the $name patch $(basename "$p") does not give MODIFIED" >&2
      exit 1
    fi
  done
  local c f bytes size
  bytes=$(stat -c %s "$mod")
  if ((bytes >= 1 << 20)); then size="$((bytes >> 20)) MiB"; else size="$((bytes >> 10)) KiB"; fi
  c=$(printf '%s\n' "${create_ms[@]}" | median)
  p=$(printf '%s\n' "${plain_ms[@]}" | median)
  f=$(printf '%s\n' "${floor_ms[@]}" | median)
  printf '%-14s %8s %10s ms %10s ms %8s ms %7s %7s %9s KiB %11s\n' "$name" \
    "$size" "$c" "$p" "$f" \
    "$(awk -v c="$c" -v p="$p" 'BEGIN { printf "%+.0f%%", (c - p) * 100 / c }')" \
    "$(awk -v c="$c" -v f="$f" 'BEGIN { printf "%.1fx", c / f }')" "$peak" \
    "$(stat -c %s "$plain")"
  rm -rf "$dir"
}

all=(append-random append-binary shift dense dense-big sparse rebuilt)
kinds=("$@")
((${#kinds[@]} == 0)) && kinds=("${all[@]}")
for kind in "${kinds[@]}"; do
  if [[ " ${all[*]} " != *" $kind "* ]]; then
    echo "create_run.sh: unknown pair $kind (one of: ${all[*]})" >&2
    exit 2
  fi
done
printf '%-14s %8s %13s %13s %11s %7s %7s %13s %11s\n' "pair" "MODIFIED" "create" \
  "no fingerprint" "floor" "hashing" "ratio" "peak RSS" "patch bytes"
for kind in "${kinds[@]}"; do
  bench_pair "$kind"
done
