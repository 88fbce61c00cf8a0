#!/usr/bin/env bash
# Compares the apply engine's two ways of writing a target on Windows, under
# wine: through a file mapping and by positioned writes, on the workloads of
# bench/run.sh (W1-W4 from qev_bench_gen). Prints the median engine time of
# each, the process start left out; every result is compared with the
# reference first.
#
#   bench/engine_paths.sh          all four workloads
#   bench/engine_paths.sh W2 W4    only these
#
# Environment: QEV_BENCH_RUNS (runs per path, default 5), QEV_BENCH_TMP.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${QEV_BENCH_RUNS:-5}
linux=$repo/build-bench
windows=$repo/build/windows-bench

cmake -S "$repo" -B "$linux" -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$linux" -j"$(nproc)" --target qev_bench_gen >/dev/null
cmake -S "$repo" -B "$windows" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF \
  -DQEV_BUILD_TOOLS=OFF >/dev/null
cmake --build "$windows" -j"$(nproc)" --target qev_bench_engine_paths >/dev/null

work=$(mktemp -d "${QEV_BENCH_TMP:-${TMPDIR:-/tmp}}/qev-bench.XXXXXX")
prefix=$windows/wine
trap 'rm -rf "$work"; WINEPREFIX=$prefix wineserver -k 2>/dev/null || true' EXIT
"$repo/cmake/wine_run.sh" "$prefix" cmd.exe /c exit

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '%-4s %12s %12s\n' "" mapped positioned
for name in "${@:-W1 W2 W3 W4}"; do
  for w in $name; do
    dir=$work/$w
    mkdir -p "$dir"
    "$linux/bench/qev_bench_gen" "$w" "$dir" 1 >/dev/null
    line=$w
    for path in mapped positioned; do
      times=()
      for ((i = 0; i < runs; ++i)); do
        cp "$dir/target" "$dir/work"
        times+=("$("$repo/cmake/wine_run.sh" "$prefix" "$windows/bench/qev_bench_engine_paths.exe" \
          "$path" "$dir/work" "$dir/patch.qev" | tr -d '\r')")
        cmp -s "$dir/work" "$dir/expected" || { echo "$w $path: wrong result" >&2; exit 1; }
      done
      line+=$(printf ' %10s ms' "$(printf '%s\n' "${times[@]}" | median)")
    done
    echo "$line"
    rm -rf "$dir"
  done
done
