#!/usr/bin/env bash
# Image-file and package benchmarks, ours against the outside tools, side by side in one run; link benchmarks.
#   bash scripts/bench.sh [--tiny] [--runs N] [--bin-dir DIR]
# Builds the Release tree (build/bench), generates the inputs from a fixed seed into a temporary
# directory, runs each pair alternately N times (default 5) and prints, per case, the median wall time
# of both sides, the median of the per-pair ratios (ours / theirs) and the peak memory of each side;
# then writers of a package killed at random moments, the in-process scaling benchmarks (images, and the
# simulated target's memory against a flat vector), and the link benchmarks (cancel latency, CPU use while
# listening on a closed port), and programming through two tvx-cli processes against the bare round trips of
# its protocol, with the idle CPU of an open job. --tiny runs everything once on tiny inputs and judges
# nothing (CI: the benchmarks must build and run, timing is not asserted).
# --bin-dir uses the benchmark programs already built in DIR (a tree's bench-bin, with the tree's bin and
# tools-bin beside it) and builds nothing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

tiny=0
runs=5
bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tiny) tiny=1; runs=1 ;;
    --runs) runs="$2"; shift ;;
    --bin-dir) bin="$(cd "$2" && pwd)"; shift ;;
    *) echo "usage: bench.sh [--tiny] [--runs N] [--bin-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done

seed=21
if [ -z "$bin" ]; then
  build_dir="${TVX_BENCH_BUILD_DIR:-$tvx_root/build/bench}"
  tvx_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTVX_BUILD_TESTS=OFF -DTVX_BUILD_BENCH=ON
  cmake --build "$build_dir" -j "$(tvx_jobs)" --target bench_hex_to_bin bench_bin_to_hex bench_elf_listing \
    bench_package_round_trip bench_package_kill image_scaling_bench prog_data_bench bench_link_cancel bench_link_idle \
    bench_two_cli_run sim_emu_memory_bench
  bin="$build_dir/bench-bin"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tvx-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# --- Inputs -----------------------------------------------------------------------------------------
if [ "$tiny" -eq 1 ]; then
  image_bytes=$((128 * 1024)); symbol_count=100
else
  image_bytes=$((16 * 1024 * 1024)); symbol_count=100000
fi

# One Python run writes both generated inputs (its start-up alone takes a second on a loaded machine):
# seeded bytes (srec_cat's own -random seeds itself from the clock), and the assembler source of an
# i386 executable in which every symbol owns 48 bytes of code or data, half of them global.
python3 - "$image_bytes" "$symbol_count" "$seed" <<'EOF'
import random, sys
image_bytes, count, seed = map(int, sys.argv[1:4])
with open("seeded.bin", "wb") as seeded:
    seeded.write(random.Random(seed).randbytes(image_bytes))
rng = random.Random(seed)
out = []
for section, kind in ((".text", "@function"), (".data", "@object")):
    out.append(f"\t.section {section}")
    for i in range(count // 2):
        name = f"{section[1]}sym_{i}_{rng.randrange(1 << 20):05x}"
        if i % 2 == 0:
            out.append(f"\t.globl {name}")
        out.append(f"\t.type {name}, {kind}\n{name}:\n\t.fill 48, 1, {rng.randrange(256)}\n\t.size {name}, 48")
with open("big.s", "w") as source:
    source.write("\n".join(out) + "\n")
EOF

# The seeded bytes laid out by srec_cat as an image of 64 KiB pages whose last 4 KiB are a gap, written
# as 32-byte Intel hex records.
gaps=()
for ((page = 0; page < image_bytes; page += 0x10000)); do
  gaps+=(-exclude $((page + 0xF000)) $((page + 0x10000)))
done
srec_cat seeded.bin -Binary "${gaps[@]}" -o big.hex -Intel -Output_Block_Size=32
srec_cat big.hex -Intel -o image.bin -Binary

# The executable.
as --32 big.s -o big.o
# -N: one load segment with no headers in it, so that the image equals what objcopy writes by sections.
ld -m elf_i386 -N --no-warn-rwx-segments -e 0 -o big.elf big.o

# The package case: a chip whose RAM holds the whole image (no flash, so no padding), a passphrase file
# and the outside tools' round trip with the parameters our packages use by default (Argon2id, 6 passes,
# 8 MiB, one lane, 80 bytes of key, IV and tag-key material).
printf '{"architecture":{"type":"c28x","data_width_bytes":1},"memory":{"ram":[{"tag":"M0","range":[0,%d]}]}}' \
  $((image_bytes - 1)) > chip.json
(umask 077; echo "bench-passphrase-$seed" > pass.txt)
cat > derive.sh <<'EOF'
# Prints 80 bytes of Argon2id material in hex for the passphrase file $1.
head -n 1 "$1" | tr -d '\n' | argon2 tvx-bench-salt21 -id -t 6 -k 8192 -p 1 -l 80 -r
EOF
cat > package-theirs.sh <<'EOF'
# Derive, encipher, Base64 text; then Base64 back, derive, decipher: image $1, passphrase file $2, out $3.
set -euo pipefail
material=$(sh derive.sh "$2")
openssl enc -aes-256-cbc -K "${material:0:64}" -iv "${material:64:32}" -in "$1" | base64 > package.txt
material=$(sh derive.sh "$2")
base64 -d package.txt | openssl enc -d -aes-256-cbc -K "${material:0:64}" -iv "${material:64:32}" -out "$3"
EOF

# The outside tools doing the work our package round trip does: the payload text on one line, its
# HMAC-SHA256 tag under the tag key of the same derivation, the text synced to disk; read back only once
# the tag checks out.
cat > package-tagged.sh <<'EOF'
# Image $1, passphrase file $2, out $3.
set -euo pipefail
material=$(sh derive.sh "$2")
openssl enc -aes-256-cbc -K "${material:0:64}" -iv "${material:64:32}" -in "$1" | base64 -w 0 > package.txt
openssl mac -digest SHA256 -macopt "hexkey:${material:96:64}" -in package.txt HMAC > package.tag
sync package.txt
material=$(sh derive.sh "$2")
[ "$(openssl mac -digest SHA256 -macopt "hexkey:${material:96:64}" -in package.txt HMAC)" = "$(cat package.tag)" ]
base64 -d package.txt | openssl enc -d -aes-256-cbc -K "${material:0:64}" -iv "${material:64:32}" -out "$3"
EOF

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
"$bin/bench_elf_listing" --image-only big.elf ours-elf-only.bin
cmp ours-elf-only.bin ref-elf.bin
[ "$(wc -l < ours.sym)" -ge "$symbol_count" ]
"$bin/bench_package_round_trip" image.bin chip.json pass.txt ours.raz ours-back.bin
cmp image.bin ours-back.bin
bash package-theirs.sh image.bin pass.txt theirs-back.bin
cmp image.bin theirs-back.bin
bash package-tagged.sh image.bin pass.txt tagged-back.bin
cmp image.bin tagged-back.bin
# nm -S lists the same symbols with their sizes.
nm -S big.elf > nm-sizes.sym
[ "$(wc -l < nm-sizes.sym)" -eq "$(wc -l < ours.sym)" ]

# --- Timing -----------------------------------------------------------------------------------------
# Runs a command under /usr/bin/time; appends "<wall ms> <peak RSS KiB>" to the file named first.
# Every command starts with nothing dirty in the page cache: a side that syncs its output (our package
# writer does) would otherwise also flush the files the cases before it left behind.
measure() {
  local log="$1"; shift
  local start end
  sync
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o rss.txt "$@" > /dev/null
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(tail -n 1 rss.txt)" >> "$log"
}

# The outside tools doing the same work as ours: objcopy and nm -S write the image and the listing with
# sizes that our driver writes, and the tagged pipeline tags and syncs as our package writer does.
measure_same_work_theirs() {
  measure elf.same.log sh -c 'objcopy -O binary big.elf out-elf.bin && nm -S big.elf > out.sym'
  measure package.same.log bash package-tagged.sh image.bin pass.txt out-back.bin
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
      measure elf.image.log "$bin/bench_elf_listing" --image-only big.elf out-elf.bin
      measure package.ours.log "$bin/bench_package_round_trip" image.bin chip.json pass.txt out.raz out-back.bin
      measure argon2.ours.log "$bin/bench_package_round_trip" --derive-only pass.txt
    else
      measure hex2bin.theirs.log srec_cat big.hex -Intel -o out.bin -Binary
      measure bin2hex.theirs.log srec_cat image.bin -Binary -o out.hex -Intel -Output_Block_Size=32
      measure elf.objcopy.log objcopy -O binary big.elf out-elf.bin
      measure elf.nm.log nm big.elf
      measure elf.both.log sh -c 'objcopy -O binary big.elf out-elf.bin && nm big.elf > out.sym'
      measure package.theirs.log bash package-theirs.sh image.bin pass.txt out-back.bin
      measure argon2.theirs.log sh -c 'sh derive.sh pass.txt && sh derive.sh pass.txt'
      measure_same_work_theirs
    fi
  done
done

echo
echo "Image: $((image_bytes / 1024)) KiB span with gaps; ELF: $(stat -c %s big.elf) bytes, $symbol_count symbols; $runs alternating runs"
awk -v bytes="$(stat -c %s image.bin)" 'BEGIN { printf "Image size for the RSS target: %.1f MiB\n", bytes / 1048576 }'
# One row per case from the logs of both sides; the ratio is the median of the per-pair ratios.
python3 - <<'EOF'
import statistics
rows = (
    ("hex -> bin vs srec_cat", "hex2bin.ours", "hex2bin.theirs", "<= 0.50, RSS <= 3x image"),
    ("bin -> hex vs srec_cat", "bin2hex.ours", "bin2hex.theirs", "<= 0.50"),
    ("elf -> image+symbols vs objcopy", "elf.ours", "elf.objcopy", "<= 1.00"),
    ("elf -> image+symbols vs nm", "elf.ours", "elf.nm", "<= 1.00"),
    ("elf -> image+symbols vs objcopy+nm", "elf.ours", "elf.both", "(for reference)"),
    ("  elf -> image alone vs objcopy", "elf.image", "elf.objcopy", "(objcopy's work alone)"),
    ("package round trip vs argon2+openssl+base64", "package.ours", "package.theirs", "<= 1.50"),
    ("  Argon2id x2 alone: Botan vs argon2 CLI", "argon2.ours", "argon2.theirs", "(deliberate cost)"),
    ("ELF -> image + symbols vs objcopy + nm -S", "elf.ours", "elf.same", "<= 0.50 (the same work)"),
    ("package round trip vs argon2 + openssl + hmac + fsync", "package.ours", "package.same", "<= 0.80 (the same work)"),
)
read = lambda name: [tuple(map(float, line.split())) for line in open(name + ".log")]
median = statistics.median
print("| case                                                  | ours ms  | theirs ms| ratio | ours MiB| their MiB| target (ratio = ours/theirs)|")
print("|-------------------------------------------------------|----------|----------|-------|---------|---------|----------------------------|")
for label, ours_log, theirs_log, target in rows:
    ours, theirs = read(ours_log), read(theirs_log)
    ratio = median(o[0] / max(t[0], 1.0) for o, t in zip(ours, theirs))
    print(f"| {label:<53} | {median(o[0] for o in ours):8.0f} | {median(t[0] for t in theirs):8.0f} "
          f"| {ratio:5.2f} | {max(o[1] for o in ours) / 1024:7.1f} | {max(t[1] for t in theirs) / 1024:7.1f} | {target:<26} |")
for side in ("ours", "theirs"):
    share = median(r[0] for r in read(f"argon2.{side}")) / max(median(r[0] for r in read(f"package.{side}")), 1.0)
    print(f"Argon2id share of the package round trip, {side}: {100 * share:.0f} %")
EOF

# --- Killed writers ---------------------------------------------------------------------------------
# A package rewritten in a loop by a child killed at random moments must always be the whole old or the
# whole new container, and the next write leaves no temporary file.
echo
if [ "$tiny" -eq 1 ]; then
  "$bin/bench_package_kill" kill $((128 * 1024)) 10
else
  "$bin/bench_package_kill" kill "$image_bytes" 100
fi

# --- In-process scaling -----------------------------------------------------------------------------
echo
if [ "$tiny" -eq 1 ]; then
  "$bin/image_scaling_bench" --benchmark_filter='/MiB:1/segments:10$' --benchmark_min_time=0
  "$bin/prog_data_bench" --benchmark_filter='/10$' --benchmark_min_time=0
  "$bin/sim_emu_memory_bench" --benchmark_min_time=0
else
  "$bin/image_scaling_bench" --benchmark_counters_tabular=true
  # The simulated target's memory map against a flat vector, 65,535 units a call.
  "$bin/sim_emu_memory_bench"
fi

# --- Links ------------------------------------------------------------------------------------------
echo
if [ "$tiny" -eq 1 ]; then
  "$bin/bench_link_cancel" 20
  echo
  "$bin/bench_link_idle" 0.2
else
  "$bin/bench_link_cancel" 1000
  echo
  "$bin/bench_link_idle" 3
fi

# --- Programming through two tvx-cli processes ------------------------------------------------------
# The packages of the programming-run fixtures, built by the tree's fixture program from an image of the
# chosen size on a chip whose flash holds it, under a HOME of their own.
echo
if [ "$tiny" -eq 1 ]; then
  program_kib=64; program_runs=1; idle_seconds=0.5
else
  program_kib=1024; program_runs=5; idle_seconds=5
fi
mkdir -p programming/targets programming/packages programming/home
srec_cat -generate 0x80000 $((0x80000 + program_kib * 1024)) -repeat-string 'Torvex bench image ' \
  -o programming/image.hex -intel
sed -e '/bank:addSector("S0"/,/bank:addSector("S3"/c\
    for i = 0, 15 do\
        local first = 0x80000 + i * 0x10000\
        bank:addSector("S" .. i, {first, first + 0xFFFF}, false)\
    end' "$tvx_root/tests/data/programming/targets/targets_xbl.lua" > programming/targets/targets_xbl.lua
# The fixture program builds the UDS packages too: their image and definitions come as they are.
cp "$tvx_root/tests/data/programming/uds-image.hex" programming/
cp "$tvx_root/tests/data/programming/targets/targets_uds.lua" programming/targets/
HOME="$work/programming/home" "$bin/../tools-bin/tvx-make-run-fixtures" programming programming/packages >/dev/null
HOME="$work/programming/home" "$bin/bench_two_cli_run" "$bin/../bin/tvx-cli" programming/packages/xbl-board.raz \
  programming/packages/xbl-target.raz "$program_runs" "$idle_seconds"

# --- GDB memory reads -------------------------------------------------------------------------------
# gdb reading the simulator through tvx-gdb-server beside a process through GNU gdbserver, at gdbserver's own
# packet size and at 504-byte reads, with each server's CPU and context switches per 'm' request and the floor
# of our transport's hand-offs (the row "gdb read 1 MiB vs gdbserver at 504-byte reads" carries the aim).
# --tiny reads 4 and 16 KiB once.
gdb_read_bench() {
  if [ -n "${build_dir:-}" ]; then
    cmake --build "$build_dir" -j "$(tvx_jobs)" --target bench_gdb_read bench_gdb_debuggee tvx-gdb-server KxSimEmu
  fi
  local sizes=(64 1024)
  [ "$tiny" -eq 1 ] && sizes=(4 16)
  "$bin/bench_gdb_read" "$bin/../bin" "$tvx_root/tests/data/gdb-server" "$bin/bench_gdb_debuggee" "$runs" \
    "${sizes[@]}"
}
echo
gdb_read_bench
