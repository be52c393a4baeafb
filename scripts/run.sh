#!/usr/bin/env bash
# Sets up, builds a release tree and runs the system's main job: two tvx-cli processes, one running the
# XBL target simulator on the device end of a loopback TCP port, the other programming the board's sample
# package into it (scripts/two-cli-run.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_dir="${TVX_BUILD_DIR:-$tvx_root/build/release}"
tvx_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTVX_BUILD_TESTS=OFF
# The build's progress lines stay out of the run's output; a failed build shows them, the compiler's errors
# among them.
build_log="$(mktemp "${TMPDIR:-/tmp}/tvx-build.XXXXXX")"
trap 'rm -f "$build_log"' EXIT
if ! cmake --build "$build_dir" -j "$(tvx_jobs)" >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "The build failed." >&2
  exit 1
fi
rm -f "$build_log"
trap - EXIT

exec bash "$tvx_root/scripts/two-cli-run.sh" "$build_dir"
