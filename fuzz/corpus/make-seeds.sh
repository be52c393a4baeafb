#!/usr/bin/env bash
# Makes the seed corpora in this folder (run from anywhere; needs binutils and srecord). Harnesses whose
# first input byte selects a mode get that byte in front of the file (see each harness).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
elf_sources="$here/../../tests/data/elf"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

prefixed() { # <mode byte in octal> <file> <output>
  { printf "\\$1"; cat "$2"; } > "$3"
}

mkdir -p "$here"/{fuzz_hex_data,fuzz_ti_boot_data,fuzz_elf_data,fuzz_json_parse,fuzz_prog_data_definition,fuzz_chip_def,fuzz_target_conf,fuzz_can_bit_timing,fuzz_parameter_message,fuzz_coff_data}

# Intel hex written by srecord: two segments, and one crossing a 64 KiB page.
srec_cat -generate 0x8000 0x8040 -repeat-string "TORVEX-" -generate 0x9000 0x9010 -constant 0x55 -o a.hex -Intel
srec_cat -generate 0x1FFF0 0x20020 -constant 0xA5 -o b.hex -Intel
prefixed 000 a.hex "$here/fuzz_hex_data/two-segments-bytes"
prefixed 003 b.hex "$here/fuzz_hex_data/page-crossing-words"

# ELF files from the test sources: a program with symbols, and one carrying a loader image in a note.
as --32 -o program.o "$elf_sources/program.s"
as --32 -o helper_a.o "$elf_sources/helper_a.s"
as --32 -o helper_b.o "$elf_sources/helper_b.s"
ld -m elf_i386 -n --emit-relocs --unresolved-symbols=ignore-all -T "$elf_sources/image.ld" -o program.elf \
  program.o helper_a.o helper_b.o
as --32 -o loader.o "$elf_sources/loader.s"
ld -m elf_i386 -n -T "$elf_sources/image.ld" -o loader.elf loader.o
as --32 -I . -o notes.o "$elf_sources/notes.s"
ld -m elf_i386 -n -T "$elf_sources/image.ld" -o notes.elf notes.o
prefixed 001 program.elf "$here/fuzz_elf_data/program"
prefixed 000 notes.elf "$here/fuzz_elf_data/with-loader-note"

# TI boot table: key, reserved words, entry 0x3F8000, one block of two units, terminator.
printf '\006AA08%s3F00008002003F000080112233440000' "$(printf '0%.0s' {1..32})" > "$here/fuzz_ti_boot_data/one-block"
printf '\000AA08 0000 0000 0000 0000 0000 0000 0000 0000\n3F00 0080\n0100 3F00 0080 BEEF\n0000\n' \
  > "$here/fuzz_ti_boot_data/spaced"

printf '{"a":[1,-2.5e3,true,null,"x\\u00e9"],"b":{"c":{}}}' > "$here/fuzz_json_parse/mixed"
printf '[[[[["deep"]]]]]' > "$here/fuzz_json_parse/nested"

printf '{"chip":{"name":"F28004x","width":2},"version":1}\000{"chip":{"name":"F28P65x"}}' \
  > "$here/fuzz_prog_data_definition/replace-chip"

printf '%s' '{"architecture":{"type":"c28x","data_width_bytes":2},"memory":{"flash":{"alignment":16,"block_size":8,"banks":[{"tag":"B0","sectors":[{"tag":"S0","range":[524288,528383]},{"tag":"S1","range":[528384,532479],"otp":true}]}]}},"security":{"num_keys":2,"key_size_bytes":4,"zones":[]}}' \
  > "$here/fuzz_chip_def/flash-bank"
printf '%s' '{"architecture":{"type":"c29x","data_width_bytes":1}}' > "$here/fuzz_chip_def/bare"

cat > "$here/fuzz_target_conf/chip-and-target" <<'LUA'
local RAZ = {}
function RAZ.registerChips(db)
local chip = db:newChip()
chip:setArchitecture('c28x', 2, true)
db:addChip('c', chip)
end
function RAZ.registerTargets(db)
local t = db:newTarget('c') t:addTopLevelLoader(db:newLoader('x')) db:addTarget('t', t)
end
return RAZ
LUA

printf '500000@87.5/2000000@75' > "$here/fuzz_can_bit_timing/short-fd"
printf '250000' > "$here/fuzz_can_bit_timing/plain"
printf '{"nominal":{"rate":500000,"sample_point":875,"tq":16,"sjw":2},"data":{"rate":2000000,"sample_point":750,"ssp_offset":10},"frame_len":64}' \
  > "$here/fuzz_can_bit_timing/json-fd"

printf '{"param":"baud","value":115200}' > "$here/fuzz_parameter_message/integer"
printf '{"param":"settings","value":{"a":[1,2]}}' > "$here/fuzz_parameter_message/object"

# TI COFF: no outside tool writes it, so the seeds come from the test suite's builder.
clang++ -std=c++20 -I "$here/../../tests/image" -o coff-seeds "$here/CoffSeeds.cpp" \
  "$here/../../tests/image/CoffTestBuilder.cpp"
./coff-seeds "$here/fuzz_coff_data"
