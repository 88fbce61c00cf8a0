#!/usr/bin/env bash
# Benchmarks QEVpatch against the floor of what any patcher must do.
#
#   bench/run.sh              build in release, run every workload, clean up
#   bench/run.sh W1 W3        only these workloads
#
# Environment: QEV_BENCH_RUNS (timed runs per program, default 5),
# QEV_BENCH_BUILD (build directory, default build-bench in the repository),
# QEV_BENCH_TMP (where the temporary data directory is made, default $TMPDIR
# or /tmp; needs about 1 GiB free), QEV_BENCH_CACHE (read or written: the page
# cache state of the target at the start of a run, see fresh_copy).
#
# Every timed run gets a fresh copy of the target (the copy is not timed) and
# its result is compared with the reference before any time is printed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QEV_BENCH_BUILD:-$repo/build-bench}
runs=${QEV_BENCH_RUNS:-5}
cache_state=${QEV_BENCH_CACHE:-read}
anon_limit_kib=8192

build_release() {
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCHMARKS=ON \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" \
    --target QEVpatch qev_bench_gen qev_bench_floor qev_bench_run >/dev/null
}

work=$(mktemp -d "${QEV_BENCH_TMP:-${TMPDIR:-/tmp}}/qev-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Prints the median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# fresh_copy SRC DST: the target as it was, written back to disk, so that every
# run starts from clean cached pages. With QEV_BENCH_CACHE=read (the default)
# it is then dropped from the page cache and read once, like a file that was on
# disk and has been read (a checksum, say): the cache then holds it in large
# folios. With QEV_BENCH_CACHE=written it stays as cp wrote it, in small
# folios, which costs random records a TLB miss each.
fresh_copy() {
  cp "$1" "$2"
  sync "$2"
  if [[ $cache_state == read ]]; then
    dd if="$2" iflag=nocache count=0 status=none
    cat "$2" >/dev/null
  fi
}

# measure ARGS...: runs a command under qev_bench_run, prints "MS ANON_KIB",
# fails when the command does.
measure() {
  local ms kib status
  read -r ms kib status < <("$build/bench/qev_bench_run" "$@")
  if [[ $status != 0 ]]; then
    echo "command failed with status $status: $*" >&2
    return 1
  fi
  echo "$ms $kib"
}

print_header() {
  printf '%-4s %-34s %10s %10s %7s %14s\n' "" "workload" "QEVpatch" "floor" "ratio" "peak anon"
}

# bench_apply NAME DESCRIPTION: one QEVpatch workload from qev_bench_gen.
bench_apply() {
  local name=$1 what=$2 dir=$work/$1
  mkdir -p "$dir"
  "$build/bench/qev_bench_gen" "$name" "$dir" 1 >/dev/null
  local target=$dir/target patch=$dir/patch.qev copy=$dir/work
  local qev_ms=() floor_ms=() peak=0 ms kib i

  for ((i = 0; i < runs; ++i)); do
    fresh_copy "$target" "$copy"
    read -r ms kib < <(measure "$build/src/QEVpatch" -q "$copy" "$patch")
    if ! cmp -s "$copy" "$dir/expected"; then
      echo "$name: QEVpatch result differs from the reference" >&2
      return 1
    fi
    qev_ms+=("$ms")
    ((kib > peak)) && peak=$kib

    fresh_copy "$target" "$copy"
    read -r ms kib < <(measure "$build/bench/qev_bench_floor" "$copy" "$patch" "$dir/pages")
    floor_ms+=("$ms")
  done

  # Once more with the data segment limited: succeeding proves the bound on
  # all private writable memory, not only on what the sampling saw.
  fresh_copy "$target" "$copy"
  measure --data-limit-kib "$anon_limit_kib" "$build/src/QEVpatch" -q "$copy" "$patch" >/dev/null
  cmp -s "$copy" "$dir/expected"

  local qev floor
  qev=$(printf '%s\n' "${qev_ms[@]}" | median)
  floor=$(printf '%s\n' "${floor_ms[@]}" | median)
  printf '%-4s %-34s %8.1fms %8.1fms %7.2f %10d KiB\n' "$name" "$what" "$qev" "$floor" \
    "$(awk -v a="$qev" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')" "$peak"
  rm -rf "$dir"
}

# Workloads, by name: add a line here and a function like bench_apply for a
# new kind of benchmark.
run_workload() {
  case $1 in
    W1) bench_apply W1 "sparse: 256 MiB, 1M random records" ;;
    W2) bench_apply W2 "dense: 64 MiB rewritten" ;;
    W3) bench_apply W3 "grow: 1 MiB + 64 MiB" ;;
    W4) bench_apply W4 "small: 16 MiB, 10k records" ;;
    *) echo "unknown workload $1" >&2; return 1 ;;
  esac
}

main() {
  local workloads=("$@")
  if [[ $cache_state != read && $cache_state != written ]]; then
    echo "QEV_BENCH_CACHE must be read or written" >&2
    return 1
  fi
  ((${#workloads[@]})) || workloads=(W1 W2 W3 W4)
  echo "building in $build ..."
  build_release
  echo "data in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }')); median of $runs runs, QEVpatch" \
    "and floor taking turns; target cache state: $cache_state; load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
  echo "peak anon: the largest RssAnon seen; one more run per workload must also succeed under" \
    "RLIMIT_DATA $((anon_limit_kib / 1024)) MiB"
  print_header
  for w in "${workloads[@]}"; do
    run_workload "$w"
  done
}

main "$@"
