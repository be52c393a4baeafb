#!/usr/bin/env bash
# Sets up, builds (AddressSanitizer + UBSan, warnings as errors) and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_dir="${TVX_BUILD_DIR:-$tvx_root/build/test}"
tvx_configure "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_BUILD_TESTS=ON -DTVX_BUILD_BENCH=ON \
  -DTVX_SANITIZE=ON -DTVX_WERROR=ON
cmake --build "$build_dir" -j "$(tvx_jobs)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_odr_violation=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build_dir"
ctest --output-on-failure -j "$(tvx_jobs)" --timeout 300 "$@"
