#!/usr/bin/env bash
# Sets up, builds a release tree and runs the system's main job as far as it exists today.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_dir="${TVX_BUILD_DIR:-$tvx_root/build/release}"
tvx_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTVX_BUILD_TESTS=OFF
cmake --build "$build_dir" -j "$(tvx_jobs)"

bin="$build_dir/bin"
echo "Built into $bin:"
(cd "$bin" && find . -maxdepth 2 -type f \( -perm -u+x -o -name '*.so' \) | sort | sed 's|^\./|  |')
