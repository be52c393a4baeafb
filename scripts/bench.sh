#!/usr/bin/env bash
# Image-file benchmarks, ours against the outside tools, side by side in one run.
#   bash scripts/bench.sh [--tiny] [--runs N]
# Builds the Release tree (build/bench), generates the inputs from a fixed seed into a temporary
# directory, runs each pair alternately N times (default 5) and prints, per case, the median wall time
# of both sides, the median of the per-pair ratios (ours / theirs) and the peak memory of each side;
# then the in-process scaling benchmark. --tiny runs everything once on tiny inputs and judges nothing
# (CI: the benchmarks must build and run, timing is not asserted).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

tiny=0
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --tiny) tiny=1; runs=1 ;;
    --runs) runs="$2"; shift ;;
    *) echo "usage: bench.sh [--tiny] [--runs N]" >&2; exit 2 ;;
  esac
  shift
done

seed=21
build_dir="${TVX_BENCH_BUILD_DIR:-$tvx_root/build/bench}"
tvx_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTVX_BUILD_TESTS=OFF -DTVX_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$(tvx_jobs)" \
  --target bench_hex_to_bin bench_bin_to_hex bench_elf_listing image_scaling_bench prog_data_bench
bin="$build_dir/bench-bin"

work="$(mktemp -d "${TMPDIR:-/tmp}/tvx-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# --- Inputs -----------------------------------------------------------------------------------------
if [ "$tiny" -eq 1 ]; then
  image_bytes=$((128 * 1024)); symbol_count=100
else
  image_bytes=$((16 * 1024 * 1024)); symbol_count=100000
fi

# Seeded bytes (srec_cat's own -random seeds itself from the clock), laid out by srec_cat as an image
# of 64 KiB pages whose last 4 KiB are a gap, written as 32-byte Intel hex records.
python3 -c "import random,sys; sys.stdout.buffer.write(random.Random($seed).randbytes($image_bytes))" > seeded.bin
gaps=()
for ((page = 0; page < image_bytes; page += 0x10000)); do
  gaps+=(-exclude $((page + 0xF000)) $((page + 0x10000)))
done
srec_cat seeded.bin -Binary "${gaps[@]}" -o big.hex -Intel -Output_Block_Size=32
srec_cat big.hex -Intel -o image.bin -Binary

# An i386 executable: every symbol owns 48 bytes of code or data; half of them global.
python3 - "$symbol_count" "$seed" > big.s <<'EOF'
import random, sys
count, rng = int(sys.argv[1]), random.Random(int(sys.argv[2]))
out = []
for section, kind in ((".text", "@function"), (".data", "@object")):
    out.append(f"\t.section {section}")
    for i in range(count // 2):
        name = f"{section[1]}sym_{i}_{rng.randrange(1 << 20):05x}"
        if i % 2 == 0:
            out.append(f"\t.globl {name}")
        out.append(f"\t.type {name}, {kind}\n{name}:\n\t.fill 48, 1, {rng.randrange(256)}\n\t.size {name}, 48")
print("\n".join(out))
EOF
as --32 big.s -o big.o
# -N: one load segment with no headers in it, so that the image equals what objcopy writes by sections.
ld -m elf_i386 -N --no-warn-rwx-segments -e 0 -o big.elf big.o

# Our outputs must match the tools' before their times mean anything.
"$bin/bench_hex_to_bin" big.hex ours.bin
srec_cat big.hex -Intel -fill 0xFF -over big.hex -Intel -o ref.bin -Binary
cmp ours.bin ref.bin
"$bin/bench_bin_to_hex" image.bin ours.hex
srec_cat ours.hex -Intel -o roundtrip.bin -Binary
cmp image.bin roundtrip.bin
"$bin/bench_elf_listing" big.elf ours-elf.bin ours.sym
objcopy -O binary big.elf ref-elf.bin
cmp ours-elf.bin ref-elf.bin
[ "$(wc -l < ours.sym)" -ge "$symbol_count" ]

# --- Timing -----------------------------------------------------------------------------------------
# Runs a command under /usr/bin/time; appends "<wall ms> <peak RSS KiB>" to the file named first.
measure() {
  local log="$1"; shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o rss.txt "$@" > /dev/null
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(tail -n 1 rss.txt)" >> "$log"
}

rm -f ./*.log
for ((run = 0; run < runs; ++run)); do
  # Alternate which side goes first, so neither always meets a warm or a cold cache.
  sides=(ours theirs); [ $((run % 2)) -eq 1 ] && sides=(theirs ours)
  for side in "${sides[@]}"; do
    if [ "$side" = ours ]; then
      measure hex2bin.ours.log "$bin/bench_hex_to_bin" big.hex out.bin
      measure bin2hex.ours.log "$bin/bench_bin_to_hex" image.bin out.hex
      measure elf.ours.log "$bin/bench_elf_listing" big.elf out-elf.bin out.sym
    else
      measure hex2bin.theirs.log srec_cat big.hex -Intel -o out.bin -Binary
      measure bin2hex.theirs.log srec_cat image.bin -Binary -o out.hex -Intel -Output_Block_Size=32
      measure elf.objcopy.log objcopy -O binary big.elf out-elf.bin
      measure elf.nm.log nm big.elf
      measure elf.both.log sh -c 'objcopy -O binary big.elf out-elf.bin && nm big.elf > out.sym'
    fi
  done
done

# Prints one table row from the logs of both sides; the ratio is the median of the per-pair ratios.
row() {
  python3 - "$@" <<'EOF'
import statistics, sys
label, ours_log, theirs_log, target = sys.argv[1:5]
read = lambda path: [tuple(map(float, line.split())) for line in open(path)]
ours, theirs = read(ours_log), read(theirs_log)
ratio = statistics.median(o[0] / max(t[0], 1.0) for o, t in zip(ours, theirs))
print(f"| {label:<34} | {statistics.median(o[0] for o in ours):8.0f} | {statistics.median(t[0] for t in theirs):8.0f} "
      f"| {ratio:5.2f} | {max(o[1] for o in ours) / 1024:7.1f} | {max(t[1] for t in theirs) / 1024:7.1f} | {target:<26} |")
EOF
}

echo
echo "Image: $((image_bytes / 1024)) KiB span with gaps; ELF: $(stat -c %s big.elf) bytes, $symbol_count symbols; $runs alternating runs"
echo "| case                               | ours ms  | theirs ms| ratio | ours MiB| their MiB| target (ratio = ours/theirs)|"
echo "|------------------------------------|----------|----------|-------|---------|---------|----------------------------|"
row "hex -> bin vs srec_cat" hex2bin.ours.log hex2bin.theirs.log "<= 0.50, RSS <= 3x image"
row "bin -> hex vs srec_cat" bin2hex.ours.log bin2hex.theirs.log "<= 0.50"
row "elf -> image+symbols vs objcopy" elf.ours.log elf.objcopy.log "<= 1.00"
row "elf -> image+symbols vs nm" elf.ours.log elf.nm.log "<= 1.00"
row "elf -> image+symbols vs objcopy+nm" elf.ours.log elf.both.log "(for reference)"
echo "Image size for the RSS target: $(( $(stat -c %s image.bin) / 1024 )) KiB"

# --- In-process scaling -----------------------------------------------------------------------------
echo
if [ "$tiny" -eq 1 ]; then
  "$bin/image_scaling_bench" --benchmark_filter='/MiB:1/segments:10$' --benchmark_min_time=0
  "$bin/prog_data_bench" --benchmark_filter='/10$' --benchmark_min_time=0
else
  "$bin/image_scaling_bench" --benchmark_counters_tabular=true
fi
