#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 30), all at once, printing how many inputs each tried. Exits non-zero when
# any target crashes, leaks, times out or fails a check; the input that did
# it is saved as <build>/fuzz/crash-<target>-* and the log beside it.
#
#   scripts/fuzz.sh [SECONDS]
#   QEV_FUZZ_BUILD_DIR=dir   build somewhere other than build/fuzz
#   QEV_FUZZ_TARGETS="apply" run only these targets
#
# New inputs that reach new code go to <build>/fuzz/work/<target>, never into
# the repository; fuzz/corpus/<target> is read as the seeds.
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
build=${QEV_FUZZ_BUILD_DIR:-$root/build/fuzz}

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  qev_apt_install clang libclang-rt-14-dev || exit 1
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEV_BUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DQEV_BUILD_TOOLS=OFF \
  -DQEV_WARNINGS_AS_ERRORS=ON >/dev/null
targets=${QEV_FUZZ_TARGETS:-$(sed -n 's/^set(QEV_FUZZ_TARGETS \(.*\))$/\1/p' "$root/fuzz/targets.cmake")}
build_targets=()
for t in $targets; do build_targets+=("${t}_fuzz"); done
cmake --build "$build" -j "$(nproc)" --target "${build_targets[@]}"

out=$build/fuzz
pids=()
for t in $targets; do
  mkdir -p "$out/work/$t"
  rm -f "$out/crash-$t-"*
  (cd "$out/work" &&
    exec "$out/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$out/crash-$t-" "$out/work/$t" "$root/fuzz/corpus/$t" \
      >"$out/$t.log" 2>&1) &
  pids+=($!)
done

status=0
i=0
for t in $targets; do
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log")
  printf '%-8s %-6s %10s executions in %ss (%s/s)\n' "$t" "$result" "${runs:-?}" "$seconds" "${rate:-?}"
  if [ "$result" = FAILED ]; then
    grep -E 'ERROR|check failed|SUMMARY|Test unit written|artifact' "$out/$t.log" | head -20 >&2 || true
    echo "  full log: $out/$t.log" >&2
  fi
  i=$((i + 1))
done
exit $status
