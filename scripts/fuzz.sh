#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan + UBSan) and runs each for the given number of seconds
# (default 60), starting from its seeds in fuzz/corpus/<harness>/. Prints executions and coverage per
# harness; exits non-zero naming every harness that crashed, leaked, hit a sanitizer or ran out of memory.
#   TVX_FUZZ_BUILD_DIR  build tree (default build/fuzz)
#   TVX_FUZZ_JOBS       harnesses run at once (default 1)
#   TVX_FUZZ_ONLY       space-separated harness names to run (default all)
#   TVX_FUZZ_RUNS       stop a harness after this many executions even before its time (default no limit)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds="${1:-60}"
build_dir="${TVX_FUZZ_BUILD_DIR:-$tvx_root/build/fuzz}"
parallel="${TVX_FUZZ_JOBS:-1}"
runs="${TVX_FUZZ_RUNS:--1}"

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ tvx_configure "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_BUILD_FUZZ=ON \
    -DTVX_BUILD_TESTS=OFF
fi
cmake --build "$build_dir" -j "$(tvx_jobs)" --target tvx_fuzz_all

bin_dir="$build_dir/fuzz-bin"
run_dir="$build_dir/fuzz-runs"
mkdir -p "$run_dir"
if [[ -n "${TVX_FUZZ_ONLY:-}" ]]; then
  read -r -a harnesses <<< "$TVX_FUZZ_ONLY"
else
  harnesses=()
  for f in "$bin_dir"/fuzz_*; do harnesses+=("$(basename "$f")"); done
fi

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# Each run leaves its exit status in its folder: once `wait -n` has reaped a run, waiting for its pid again
# may meet another process that was given the same pid since.
run_one() {
  local name="$1" corpus="$run_dir/$1/corpus" seeds="$tvx_root/fuzz/corpus/$1" status=0
  mkdir -p "$corpus" "$run_dir/$name/artifacts"
  rm -f "$run_dir/$name/status"
  local dirs=("$corpus")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  # New units go to the first folder (the build tree), never into the seeds. Harness stdout is dropped.
  "$bin_dir/$name" -max_total_time="$seconds" -runs="$runs" -rss_limit_mb=512 -timeout=10 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$run_dir/$name/artifacts/" "${dirs[@]}" \
    > "$run_dir/$name/log" 2>&1 || status=$?
  echo "$status" > "$run_dir/$name/status"
}

names=()
for name in "${harnesses[@]}"; do
  if [[ ! -x "$bin_dir/$name" ]]; then
    echo "fuzz: no harness $name" >&2
    exit 2
  fi
  run_one "$name" &
  names+=("$name")
  while (( $(jobs -rp | wc -l) >= parallel )); do wait -n || true; done
done
wait

failed=()
printf '%-28s %-6s %12s %8s\n' harness result executions cov
for name in "${names[@]}"; do
  log="$run_dir/$name/log"
  result=ok
  [[ "$(cat "$run_dir/$name/status" 2>/dev/null)" == 0 ]] || result=FAIL
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)"
  printf '%-28s %-6s %12s %8s\n' "$name" "$result" "${executions:--}" "${cov:--}"
  [[ "$result" == ok ]] || failed+=("$name")
done

if (( ${#failed[@]} )); then
  for name in "${failed[@]}"; do
    echo "---- $name failed; log $run_dir/$name/log, input in $run_dir/$name/artifacts/"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$run_dir/$name/log" | head -5 || true
  done
  echo "fuzz: ${#failed[@]} of ${#names[@]} harnesses failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#names[@]} harnesses ran ${seconds}s without a fault"
