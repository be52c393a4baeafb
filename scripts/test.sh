#!/usr/bin/env bash
# Sets up, builds (AddressSanitizer + UBSan, warnings as errors) and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_dir="${TVX_BUILD_DIR:-$tvx_root/build/test}"
# A compiler cache (ccache) stores no compile that takes a precompiled header unless it may trust the header's
# macros (pch_defines) and ignore __DATE__ and __TIME__ (time_macros: only a test build's build date goes stale).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
jobs="$(tvx_jobs)"
# Sanitizer builds at -Og with line tables only. Under AddressSanitizer and UBSan, optimisation and code
# generation are four fifths of a library's compile time: -Og takes a third less of it than -O1 (and less
# than -O0, whose unoptimised instrumented code is larger), and reports still name functions, files and lines.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG")

# The tests of objects used from several threads at once, under ThreadSanitizer (only these targets).
# Each line is a program's path below tests-bin; its last part is the build target.
mapfile -t tsan_tests < <(grep -v -e '^#' -e '^[[:space:]]*$' "$tvx_root/scripts/tsan-tests.txt")
tsan_targets=()
for t in "${tsan_tests[@]}"; do tsan_targets+=("$(basename "$t")"); done
tsan_dir="$build_dir-tsan"
tvx_configure "$tsan_dir" "${sanitizer_flags[@]}" -DTVX_BUILD_TESTS=ON -DTVX_TSAN=ON -DTVX_WERROR=ON \
  -DTVX_UNITY_BUILD=ON
cmake --build "$tsan_dir" -j "$jobs" --target "${tsan_targets[@]}"
# The programs run two per core: they spend a third of their time waiting on their peers' processes,
# sockets and timers, and the stage ends a quarter sooner on two cores. The output of a failing one is
# printed whole. The sanitizer build below compiles meanwhile at the lowest priority, so that it takes
# only the time the programs leave idle (a quarter of two cores) and they run as fast as alone.
tsan_log="$(mktemp)"
printf '%s\n' "${tsan_tests[@]}" | TVX_TSAN_BIN="$tsan_dir/tests-bin" \
  TVX_TSAN_SUPPRESSIONS="$tvx_root/scripts/tsan-suppressions.txt" xargs -P "$((2 * jobs))" -I{} bash -c '
  if ! out="$(TSAN_OPTIONS="halt_on_error=1 suppressions=$TVX_TSAN_SUPPRESSIONS" "$TVX_TSAN_BIN/$1" --gtest_brief=1 2>&1)"; then
    printf "%s\nFAILED under ThreadSanitizer: %s\n" "$out" "$1"; exit 1
  fi' _ {} > "$tsan_log" 2>&1 &
tsan_run=$!

# Each test program runs whole, in one process (TVX_TEST_EACH_CASE=OFF): a third of the run time of a process
# per case. A failing program's output names its failing cases. The programs of a test folder are compiled
# into one binary (TVX_TEST_MERGED), which CTest runs once per program.
build_status=0
tvx_configure "$build_dir" "${sanitizer_flags[@]}" -DTVX_BUILD_TESTS=ON -DTVX_BUILD_BENCH=ON -DTVX_FUZZ_SMOKE=ON \
  -DTVX_SANITIZE=ON -DTVX_WERROR=ON -DTVX_UNITY_BUILD=ON -DTVX_TEST_EACH_CASE=OFF -DTVX_TEST_MERGED=ON &&
  nice -n 19 cmake --build "$build_dir" -j "$jobs" || build_status=$?
tsan_status=0
wait "$tsan_run" || tsan_status=$?
cat "$tsan_log"; rm -f "$tsan_log"
[ "$tsan_status" -eq 0 ] || exit 1
echo "ThreadSanitizer: ${#tsan_tests[@]} programs passed"
[ "$build_status" -eq 0 ] || exit "$build_status"
# The MCP test client's packages (the official TypeScript SDK), as pinned by its lock file.
(cd "$tvx_root/tests/mcp" && npm ci --no-audit --no-fund --loglevel=error)

# The leak checker's tracking of dynamic thread-local storage crashes its exit scan ("Tracer caught signal
# 11") in programs that dlopen plug-ins with thread-local data; leaks are still found everywhere else.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build_dir"
# CTest starts the longest programs first when it knows their times, so that no long one is left running
# alone at the end on a machine of few cores. A fresh tree takes them from scripts/test-costs.txt (a two-core
# run's); CTest updates its own copy after every run.
costs="Testing/Temporary/CTestCostData.txt"
if [ ! -f "$costs" ]; then
  mkdir -p "${costs%/*}"
  { grep -v '^#' "$tvx_root/scripts/test-costs.txt"; echo "---"; } > "$costs"
fi
# Two tests per core, as the ThreadSanitizer programs run: a third of the stage is spent waiting on the
# tests' own peer processes, sockets and timers, and one test per core leaves that time idle.
ctest --output-on-failure -j "$((2 * jobs))" --timeout 300 "$@"
