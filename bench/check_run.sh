#!/usr/bin/env bash
# Benchmarks `qevtool check` against QEVpatch applying the same patch to the
# same target.
#
#   bench/check_run.sh           build in release, run every workload, clean up
#   bench/check_run.sh C1 W1     only these workloads
#
# Workloads come from qev_bench_gen: C1 (2 GiB target, 190 MB patch of rising
# 255-byte records), C2 (the same records in no order), C4 (2 GiB, 186 MB of
# 10M short records in no order), C3 (64 MiB rewritten four times over), and
# W1, W2 and W4 of bench/run.sh.
#
# Environment: QEV_BENCH_RUNS (timed runs per program, default 3; the median
# is shown), QEV_BENCH_BUILD (build directory, default build-bench in the
# repository), QEV_BENCH_TMP (where the data goes, default $TMPDIR or /tmp;
# needs about 7 GiB free for C1, C2 and C4).
#
# check runs twice per round: on the patched target ("applied", every byte
# the patch writes is compared, exit 0) and on the target as it was ("not
# applied", exit 1). QEVpatch gets a fresh copy of the target each run (not
# timed), read once so that it is cached like the files check reads, and its
# result is compared with the reference. Peak memory is check's largest
# resident set (GNU time's %M); one more check per workload must succeed with
# its private writable memory limited to 16 MiB (RLIMIT_DATA).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QEV_BENCH_BUILD:-$repo/build-bench}
runs=${QEV_BENCH_RUNS:-3}
data_limit_kib=16384
gnu_time=/usr/bin/time

if ! "$gnu_time" -f %M true >/dev/null 2>&1; then
  echo "check_run.sh: needs GNU time at $gnu_time (Debian package time)" >&2
  exit 2
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qevtool QEVpatch qev_bench_gen qev_bench_run >/dev/null
qevtool=$build/tools/qevtool/qevtool

work=$(mktemp -d "${QEV_BENCH_TMP:-${TMPDIR:-/tmp}}/qev-check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# timed WANT_STATUS RSS_FILE COMMAND...: runs the command under GNU time and
# prints its wall time in milliseconds; the peak resident set (KiB) goes to
# the file. Fails unless the command ends with WANT_STATUS.
timed() {
  local want=$1 rss_file=$2 status=0
  shift 2
  local start=$EPOCHREALTIME
  "$gnu_time" -f %M -o "$rss_file" "$@" >/dev/null || status=$?
  local end=$EPOCHREALTIME
  if [[ $status != "$want" ]]; then
    echo "check_run.sh: status $status, not $want: $*" >&2
    return 1
  fi
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f\n", (e - s) * 1000 }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

bench_workload() {
  local name=$1 what=$2 dir=$work/$1
  mkdir -p "$dir"
  "$build/bench/qev_bench_gen" "$name" "$dir" 1 >/dev/null
  local target=$dir/target patch=$dir/patch.qev expected=$dir/expected copy=$dir/work
  rm -f "$dir/pages"
  local apply_ms=() applied_ms=() differs_ms=() peak=0 rss i
  for ((i = 0; i < runs; ++i)); do
    cp "$target" "$copy"
    cat "$copy" "$patch" >/dev/null
    apply_ms+=("$(timed 0 "$dir/rss" "$build/src/QEVpatch" -q "$copy" "$patch")")
    cat "$expected" >/dev/null
    applied_ms+=("$(timed 0 "$dir/rss" "$qevtool" check "$expected" "$patch")")
    rss=$(tail -n 1 "$dir/rss")
    ((rss > peak)) && peak=$rss
    cat "$target" >/dev/null
    differs_ms+=("$(timed 1 "$dir/rss" "$qevtool" check "$target" "$patch")")
    rss=$(tail -n 1 "$dir/rss")
    ((rss > peak)) && peak=$rss
  done
  if ! cmp -s "$copy" "$expected"; then
    echo "check_run.sh: $name: QEVpatch result differs from the reference" >&2
    return 1
  fi
  rm -f "$copy"
  local limited
  read -r _ _ limited < <("$build/bench/qev_bench_run" --data-limit-kib "$data_limit_kib" \
    "$qevtool" check "$expected" "$patch")
  if [[ $limited != 0 ]]; then
    echo "check_run.sh: $name: check failed (status $limited) under RLIMIT_DATA" \
      "$((data_limit_kib / 1024)) MiB" >&2
    return 1
  fi
  local a c d
  a=$(printf '%s\n' "${apply_ms[@]}" | median)
  c=$(printf '%s\n' "${applied_ms[@]}" | median)
  d=$(printf '%s\n' "${differs_ms[@]}" | median)
  printf '%-3s %-36s %8s ms %8s ms %6s %8s ms %6s %8s KiB\n' "$name" "$what" "$a" "$c" \
    "$(ratio "$c" "$a")" "$d" "$(ratio "$d" "$a")" "$peak"
  rm -rf "$dir"
}

run_workload() {
  case $1 in
    C1) bench_workload C1 "2 GiB, 190 MB patch, rising" ;;
    C2) bench_workload C2 "2 GiB, 190 MB patch, no order" ;;
    C4) bench_workload C4 "2 GiB, 10M short records, no order" ;;
    C3) bench_workload C3 "layered: 64 MiB rewritten 4 times" ;;
    W1) bench_workload W1 "sparse: 256 MiB, 1M random records" ;;
    W2) bench_workload W2 "dense: 64 MiB rewritten" ;;
    W4) bench_workload W4 "small: 16 MiB, 10k records" ;;
    *)
      echo "check_run.sh: unknown workload $1 (C1 C2 C3 C4 W1 W2 W4)" >&2
      return 2
      ;;
  esac
}

workloads=("$@")
((${#workloads[@]})) || workloads=(C1 C2 C4 C3 W1 W2 W4)
echo "data in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }')); median of $runs runs;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
printf '%-3s %-36s %11s %11s %6s %11s %6s %12s\n' "" "workload" "QEVpatch" "check" "ratio" \
  "check diff" "ratio" "check RSS"
for w in "${workloads[@]}"; do
  run_workload "$w"
done
