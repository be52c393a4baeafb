#!/usr/bin/env bash
# Sets up, builds a release tree and runs the system's main job as far as it exists today:
# reading a program image and printing its segments.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_dir="${TVX_BUILD_DIR:-$tvx_root/build/release}"
tvx_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTVX_BUILD_TESTS=OFF
cmake --build "$build_dir" -j "$(tvx_jobs)" >/dev/null

image="${1:-$tvx_root/tests/data/sample/sample.hex}"
echo "Image $image:"
"$build_dir/tools-bin/tvx-show-image" "$image"
