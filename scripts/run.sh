#!/usr/bin/env bash
# Sets up, builds a release tree and runs the system's main job as far as it exists today: the engine
# library programs a package into the XBL target simulator over a loopback TCP port. The fixtures come
# from tests/data/programming; missing packages are built there first.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_dir="${TVX_BUILD_DIR:-$tvx_root/build/release}"
tvx_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTVX_BUILD_TESTS=OFF
cmake --build "$build_dir" -j "$(tvx_jobs)" >/dev/null

fixtures="$tvx_root/tests/data/programming"
for package in xbl-board.raz xbl-board-two-rates.raz xbl-target.raz; do
  if [ ! -f "$fixtures/$package" ]; then
    "$build_dir/tools-bin/tvx-make-run-fixtures" "$fixtures" >/dev/null
    break
  fi
done
echo "Programming $fixtures/xbl-board.raz into the XBL target simulator:"
"$build_dir/tools-bin/tvx-program-run" "$fixtures"
