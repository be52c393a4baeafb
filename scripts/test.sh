#!/usr/bin/env bash
# Sets up, builds (AddressSanitizer + UBSan, warnings as errors) and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_dir="${TVX_BUILD_DIR:-$tvx_root/build/test}"
jobs="$(tvx_jobs)"

# Thread-safety of the process-wide logging objects, under ThreadSanitizer (one small target only).
tsan_dir="$build_dir-tsan"
tvx_configure "$tsan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_BUILD_TESTS=ON -DTVX_TSAN=ON -DTVX_WERROR=ON
cmake --build "$tsan_dir" -j "$jobs" --target logging_test
TSAN_OPTIONS="halt_on_error=1" "$tsan_dir/tests-bin/logging_test" --gtest_brief=1

tvx_configure "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_BUILD_TESTS=ON -DTVX_BUILD_BENCH=ON \
  -DTVX_SANITIZE=ON -DTVX_WERROR=ON
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_odr_violation=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
