#!/usr/bin/env bash
# The run command's programming step, on a built tree: builds the sample packages with the tree's fixture
# program under a temporary HOME, starts tvx-cli with the XBL target simulator's package on the device end
# of a loopback TCP port, then tvx-cli with the board's package on the loader end, and shows both progress
# streams, each line marked with its side. Exits 0 when both sides ended well, else with the first failure.
#   bash scripts/two-cli-run.sh <build directory>
set -euo pipefail

tvx_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -ne 1 ]; then
  echo "usage: two-cli-run.sh <build directory>" >&2
  exit 2
fi
build_dir="$(cd "$1" && pwd)"
cli="$build_dir/bin/tvx-cli"
make_fixtures="$build_dir/tools-bin/tvx-make-run-fixtures"
# Watchdog of each process; a healthy run takes a second or two.
limit_seconds=300

work="$(mktemp -d "${TMPDIR:-/tmp}/tvx-run.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME="$work/home"
mkdir -p "$HOME"
"$make_fixtures" "$tvx_root/tests/data/programming" "$work" >/dev/null

# A port free now; the loader's connect retries until the device end listens on it.
port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

# Starts one side in the background with its lines marked; its pid (that of its watchdog) lands in pids.
start_side() {
  local side="$1" package="$2" link="$3"
  timeout --kill-after=10 "$limit_seconds" "$cli" load --in="$package" --port="$link" --print-progress \
    > >(sed -u "s/^/[$side] /") 2>&1 &
  pids+=("$!")
}

echo "Programming xbl-board.raz into the XBL target simulator through two tvx-cli processes, over 127.0.0.1:$port"
start_side device "$work/xbl-target.raz" "socket:SERVER:$port"
device_pid="${pids[0]}"
start_side loader "$work/xbl-board.raz" "socket:127.0.0.1:$port"
loader_pid="${pids[1]}"

loader_status=0
wait "$loader_pid" || loader_status=$?
device_status=0
if [ "$loader_status" -ne 0 ] && kill -0 "$device_pid" 2>/dev/null; then
  # The device end waits for requests without a limit: a loader that gave up leaves it to be interrupted.
  sleep 2
  kill -INT "$device_pid" 2>/dev/null || true
fi
wait "$device_pid" || device_status=$?
pids=()
# The marking filters end with their sides' output.
wait

echo "loader side exited with $loader_status, device side with $device_status"
if [ "$loader_status" -ne 0 ]; then
  exit "$loader_status"
fi
exit "$device_status"
