# Shared set-up of the run and test commands: dependencies, then a CMake/Ninja configure of $1 with the
# remaining arguments as options. Configuring an existing tree is cheap, so nothing is rebuilt twice.
tvx_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

tvx_configure() {
  local build_dir="$1"; shift
  bash "$tvx_root/scripts/setup-deps.sh"
  cmake -S "$tvx_root" -B "$build_dir" -G Ninja -Wno-dev "$@" >/dev/null
}

# TVX_JOBS caps the parallel jobs, for machines shared by several builds.
tvx_jobs() {
  if [ -n "${TVX_JOBS:-}" ]; then echo "$TVX_JOBS"; else nproc 2>/dev/null || echo 2; fi
}
