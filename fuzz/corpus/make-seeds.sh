#!/usr/bin/env bash
# Makes the seed corpora in this folder (run from anywhere; needs binutils, srecord, python3, and the
# raz_seed_writer of a fuzz or test build: $1 or build/fuzz). Harnesses whose first input byte
# selects a mode get that byte in front of the file (see each harness).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
elf_sources="$here/../../tests/data/elf"
build_dir="$(cd "${1:-$here/../../build/fuzz}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

prefixed() { # <mode byte in octal> <file> <output>
  { printf "\\$1"; cat "$2"; } > "$3"
}

mkdir -p "$here"/{fuzz_xml_load_config,fuzz_raz_container,fuzz_cipher_spec,fuzz_legacy_raz_reader,fuzz_build_recipe,fuzz_legacy_chip_def,fuzz_legacy_target_def,fuzz_ra_codec,fuzz_ra_link,fuzz_modbus_link,fuzz_serial_link,fuzz_stellaris_link,fuzz_c29_boot_link,fuzz_iso15765_receive,fuzz_hex_data,fuzz_ti_boot_data,fuzz_elf_data,fuzz_json_parse,fuzz_prog_data_definition,fuzz_chip_def,fuzz_target_conf,fuzz_can_bit_timing,fuzz_parameter_message,fuzz_coff_data,fuzz_emu_script_answers,fuzz_ti_certificate,fuzz_signing_spec}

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

printf 'write,0xC40' > "$here/fuzz_emu_script_answers/watch-hit-two"
printf 'read,C40,800' > "$here/fuzz_emu_script_answers/watch-hit-three"
printf 'access, 1FFFFFFFF ,0x' > "$here/fuzz_emu_script_answers/watch-hit-odd"
printf 'write:1, read:1, access:2' > "$here/fuzz_emu_script_answers/costs"
printf ' read : 3 :9, access:x' > "$here/fuzz_emu_script_answers/costs-odd"
printf '+2147483647' > "$here/fuzz_emu_script_answers/count-max"
printf -- '-2147483649' > "$here/fuzz_emu_script_answers/count-below"

printf '500000@87.5/2000000@75' > "$here/fuzz_can_bit_timing/short-fd"
printf '250000' > "$here/fuzz_can_bit_timing/plain"
printf '{"nominal":{"rate":500000,"sample_point":875,"tq":16,"sjw":2},"data":{"rate":2000000,"sample_point":750,"ssp_offset":10},"frame_len":64}' \
  > "$here/fuzz_can_bit_timing/json-fd"

printf '{"param":"baud","value":115200}' > "$here/fuzz_parameter_message/integer"
printf '{"param":"settings","value":{"a":[1,2]}}' > "$here/fuzz_parameter_message/object"

# libtvx's reading of tvx-cli's output (byte 0: the size of the reads) and of tvx.config.
mkdir -p "$here"/{fuzz_libtvx_progress_lines,fuzz_libtvx_config}
printf '\003$AccessingTarget$ @0.1@\n$Programming$ @0.35@\n$Done$ @1@\n' > "$here/fuzz_libtvx_progress_lines/done"
printf '\020$Programming$ @0.5@\r\n$Error: No response.$\n$Done$ @1@\n' > "$here/fuzz_libtvx_progress_lines/error"
printf '\000LoadLibrary failed with error: x \n$Error$ @nan@\n@35%%@\n$only one' \
  > "$here/fuzz_libtvx_progress_lines/plain"
printf '"$/../bin"\n' > "$here/fuzz_libtvx_config/relative"
printf '"C:\\Torvex\\bin\\"\r\n' > "$here/fuzz_libtvx_config/backslashes-crlf"
printf '"@HKEY_LOCAL_MACHINE\\SOFTWARE\\Torvex"\n"/opt"\n' > "$here/fuzz_libtvx_config/registry"

# TI COFF: no outside tool writes it, so the seeds come from the test suite's builder.
clang++ -std=c++20 -I "$here/../../tests/image" -o coff-seeds "$here/CoffSeeds.cpp" \
  "$here/../../tests/image/CoffTestBuilder.cpp"
./coff-seeds "$here/fuzz_coff_data"

# RAZ containers from the project's writer: plain, "aes2" at the least work, signed, both. The Ed25519 key
# is for these seeds only (made once: openssl genpkey -algorithm ed25519, then its PKCS #8 and public DER
# in Base64); the harness holds its public half.
cmake --build "$build_dir" --target raz_seed_writer
"$build_dir/fuzz-bin/raz_seed_writer" "$here/fuzz_raz_container" "$(cat "$here/raz-seed-key.b64")"

# Cipher specifications: an explicit key and IV, and a passphrase with salt and few passes.
printf '\000{"key":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"iv":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"padding":true}' \
  > "$here/fuzz_cipher_spec/key-iv"
printf '\001{"passphrase":"secret","salt":[1,2,3,4],"iterations":10,"keylen":16}' > "$here/fuzz_cipher_spec/passphrase"

# The legacy, XTEA and loopback ciphers (byte 0 bits 1-2 choose the cipher).
printf '\003{"passphrase":"older secret"}' > "$here/fuzz_cipher_spec/legacy-passphrase"
printf '\004{"key":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"iterations":16,"iv":[1,2,3,4,5,6,7,8],"padding":true}' \
  > "$here/fuzz_cipher_spec/xtea-cbc"
printf '\007{"padding":true}' > "$here/fuzz_cipher_spec/loopback-padding"
printf '\010{"key":"YD3rEBXKcb4rc67whX13gR81LAc7YQjXLZgQowkU3/Q=","iv":"000102030405060708090a0b0c0d0e0f","padding":false}' \
  > "$here/fuzz_cipher_spec/token-aes-key"
printf '\011{"passphrase":"pw","kdf":"Argon2id","memory":64,"iterations":1,"salt":"0102030405060708"}' \
  > "$here/fuzz_cipher_spec/token-aes-argon2"

# Older package payloads: an empty application with one loader, and one with an application, keys, a
# CRC request, a secondary loader in Intel hex and a boot table.
legacy_head='<raz-data><author>a</author><date>d</date><torvexver>3</torvexver><target>T1</target><otp-allowed>false</otp-allowed>'
legacy_chip='<name>F28</name><keynumber>8</keynumber><csmblock><start>3F7FF8</start><end>3F7FFF</end></csmblock><alignment>4</alignment><blocksize>8</blocksize><sectors><sector><tag>A</tag><start>3F0000</start><end>3F3FFF</end></sector><sector><tag>B</tag><start>3F4000</start><end>3F7FFF</end></sector></sectors><datawidth>16</datawidth>'
printf '%s' "$legacy_head<crc>false</crc><sector-mask>auto</sector-mask><targetconf>$legacy_chip<protocols><protocol><loadclass>com.x.CL232ProgramLoader</loadclass><port>jtag</port></protocol></protocols><script><![CDATA[writeWord(0)]]></script></targetconf></raz-data>" \
  > "$here/fuzz_legacy_raz_reader/no-hex"
srec_cat -generate 0x3F0000 0x3F0010 -constant 0x5A -generate 0x3F7FF8 0x3F7FFC -repeat-data 0x12 0x34 0xAB 0xCD -o app.hex -Intel
srec_cat -generate 0x8000 0x8008 -constant 0x33 -o sbl.hex -Intel
printf 'AA08 0000 0000 0000 0000 0000 0000 0000 0000 0000 0080 0200 0000 0081 3412 CDAB 0000' > boot.txt
{
  printf '%s' "$legacy_head<crc>true</crc><sector-mask>3</sector-mask><keys><key0>FFFF</key0><key1>FFFF</key1></keys><hex>"
  while read -r record; do printf '<r>%s</r>' "$record"; done < app.hex
  printf '%s' "</hex><targetconf>$legacy_chip<crcmode>-1</crcmode><protocols><protocol><loadclass>com.x.CL232ProgramLoader</loadclass><port>COM1</port><loadsblfiledata>$(base64 -w0 sbl.hex)</loadsblfiledata><bootclass>com.x.SciBootLoader</bootclass><bootrecord>8000;1;2</bootrecord><bootfiledata>$(base64 -w0 boot.txt)</bootfiledata></protocol></protocols></targetconf></raz-data>"
} > "$here/fuzz_legacy_raz_reader/three-stages"

# Build recipes: plain, and with the recipe-only members and a "razspec".
printf '%s' '{"global":{"speed":4},"editor":{"view":1},"loaders":[{"loader":{"name":"fk"}}]}' \
  > "$here/fuzz_build_recipe/plain"
printf '%s' '{"global":{"speed":4,"append_crc":true,"allow_otp":false,"encspec":"{\"module\":\"HEXSEC_aes\",\"spec\":{}}","razspec":"{\"protection\":{\"iterations\":2,\"memory\":1024,\"parallelism\":1}}"},"editor":{},"loaders":[{"loader":{"name":"a"}},{"loader":{"name":"b","image":"x"}}]}' \
  > "$here/fuzz_build_recipe/members"

# Legacy descriptions as older packages carry them.
printf '\001%s' '<chip><name>F2803x</name><type>c28x</type><datawidth>16</datawidth><script64>d3JpdGVXb3JkKDAp</script64><keynumber>8</keynumber><csmblock><start>3F7FF8</start><end>3F7FFF</end></csmblock><alignment>4</alignment><blocksize>8</blocksize><sectors><sector><tag>A</tag><start>3F0000</start><end>3F3FFF</end></sector></sectors><otp><start>3D7800</start><end>3D7BFF</end></otp><ramblocks><r><tag>M0</tag><start>0</start><end>3FF</end></r></ramblocks></chip>' \
  > "$here/fuzz_legacy_chip_def/csm-chip"
printf '%s' '<raz-data><target>T1</target><targetconf><protocols><protocol><loadclass>com.x.XblLoader</loadclass><port>COM1</port></protocol></protocols></targetconf></raz-data>' \
  > "$here/fuzz_legacy_target_def/minimal"

printf '%s' '<raz-data><target>T1</target><targetconf><extendedtiming>{100, {200; 0x1.8p1}, -1e3,}</extendedtiming><protocols><protocol><loadclass>com.x.XblLoader</loadclass><port>COM1</port><loadtxdelay>1e3</loadtxdelay></protocol></protocols></targetconf></raz-data>' \
  > "$here/fuzz_legacy_target_def/literal-tables"

# ELF headers that name the same bytes many times: 65535 program headers at one offset (entry size 0)
# over one note segment, and 64 load headers naming one block.
python3 - "$here/fuzz_elf_data" <<'PY'
import struct, sys
def elf(count, entry_size, headers, block):
    offset = 52 + len(headers)
    out = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, 0, 52, 0, 0, 52, entry_size, count, 40, 0, 0)
    return out + b"".join(h(offset) for h in headers) + block
note = struct.pack("<III", 16, 16, 3) + b"tools.torvex.io\0" + b"n" * 16
phdr = lambda kind, size, paddr: (lambda offset: struct.pack("<8I", kind, offset, 0, paddr, size, size, 0, 4))
open(sys.argv[1] + "/repeated-note-headers", "wb").write(b"\0" + elf(65535, 0, [phdr(4, len(note), 0)], note))
open(sys.argv[1] + "/repeated-load-headers", "wb").write(
    b"\0" + elf(64, 32, [phdr(1, 256, i * 0x1000) for i in range(64)], bytes(range(256))))
PY

# RA frames (escaped, with node byte, with an escaped 0xFF, raw) and a payload for the round trip.
printf '\000\022\064\001\070\357\377\376\022\064\001\004\030\337\377\363' > "$here/fuzz_ra_codec/escaped"
printf '\000\377\377\000\001\023\336\377\376\000\005\000\063\151\377\366\022\064\001\070\357' > "$here/fuzz_ra_codec/raw"
printf '\042\007\001\377\000\022\064' > "$here/fuzz_ra_codec/round-trip"
cp "$here/fuzz_ra_codec/escaped" "$here/fuzz_ra_link/escaped"
cp "$here/fuzz_ra_codec/raw" "$here/fuzz_ra_link/raw"

# Modbus: an RTU answer with its CRC, a custom-function frame with its length, and an MBAP answer.
python3 - "$here/fuzz_modbus_link" <<'PY'
import sys
def crc(data):
    value = 0xFFFF
    for byte in data:
        value ^= byte
        for _ in range(8):
            value = (value >> 1) ^ 0xA001 if value & 1 else value >> 1
    return bytes([value & 0xFF, value >> 8])
folder = sys.argv[1]
rtu = bytes([0x11, 0x03, 0x04, 0x00, 0x0A, 0x01, 0x02])
open(folder + "/rtu", "wb").write(b"\x00\x00" + rtu + crc(rtu))
custom = bytes([0x07, 0x65, 0x00, 0x03, 0xAA, 0xBB, 0xCC])
open(folder + "/rtu-custom", "wb").write(b"\x02\x65" + custom + crc(custom))
open(folder + "/mbap", "wb").write(b"\x01\x00" + bytes([0, 1, 0, 0, 0, 5, 0x11, 0x03, 0x02, 0x12, 0x34]))
PY

printf '\003boot rom says hello\r\n\000\377' > "$here/fuzz_serial_link/text"
# Stellaris: a packet of size, checksum and data, then one with a wrong checksum.
printf '\005\053\022\024\005\005\000\001\002' > "$here/fuzz_stellaris_link/packets"
# C29 boot ROM: header, length 2, command 0x0102, data, sum, footer.
printf '\344\033\002\000\002\001\252\273\150\001\033\344' > "$here/fuzz_c29_boot_link/packet"

# ISO 15765-2: a single frame; a first frame, its flow control confirmed, two consecutive frames; an FD
# single frame with the escape length.
printf '\000\000\010\003\021\042\063\377\377\377\377\003' > "$here/fuzz_iso15765_receive/single"
printf '\000\000\010\020\024\001\002\003\004\005\006\001\000\010\041\007\010\011\012\013\014\015\000\010\042\016\017\020\021\022\023\024\003' \
  > "$here/fuzz_iso15765_receive/first-and-consecutive"
printf '\001\000\014\000\012\001\002\003\004\005\006\007\010\011\012\003' > "$here/fuzz_iso15765_receive/fd-single"

# XML load configurations: the test suite's fixtures (see tests/data/targets).
cp "$here/../../tests/data/targets/xml/f28069.xml" "$here/../../tests/data/targets/catalogue/targets/boards.xml" \
  "$here/fuzz_xml_load_config/"

# TI certificates: an EC certificate with boot, revision, crypto-unlock (critical) and key-provisioning
# extensions, followed by image bytes; then damaged forms: byte flips, truncations, a length set to all
# ones, and an extension value wrapped in an OCTET STRING with eight length bytes.
mkdir -p "$here/fuzz_ti_certificate"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ti-key.pem 2>/dev/null
openssl req -x509 -new -key ti-key.pem -subj /CN=seed -days 1 -outform DER -out ti-cert.der \
  -addext "1.3.6.1.4.1.294.1.1=DER:3013020101020110020100040410000000020200FF" \
  -addext "1.3.6.1.4.1.294.1.3=DER:3003020101" \
  -addext "1.3.6.1.4.1.294.1.12=critical,DER:3004020200C3" \
  -addext "1.3.6.1.4.1.294.1.74=DER:3006040103020110" \
  -addext "1.3.6.1.4.1.294.1.73=DER:301604010104010204010304010402014002020080020107" 2>/dev/null
python3 - "$here/fuzz_ti_certificate" <<'PY'
import sys
folder = sys.argv[1]
cert = open("ti-cert.der", "rb").read()
open(folder + "/certificate-and-image", "wb").write(cert + bytes(range(256)) * 4)
open(folder + "/certificate-at-0x40", "wb").write(bytes(0x40) + cert)
for i, at in enumerate((4, len(cert) // 3, len(cert) // 2, len(cert) - 3)):
    flipped = bytearray(cert)
    flipped[at] ^= 0x5A
    open(folder + "/flip-%d" % i, "wb").write(bytes(flipped))
for cut in (len(cert) // 4, len(cert) - 1):
    open(folder + "/truncated-%d" % cut, "wb").write(cert[:cut])
ones = bytearray(cert)
ones[2:4] = b"\xff\xff"
open(folder + "/outer-length-all-ones", "wb").write(bytes(ones))
open(folder + "/eight-length-bytes", "wb").write(b"\x30\x88" + b"\xff" * 8 + cert[4:])
swrv_oid = bytes.fromhex("06092B0601040182260103")
value = bytes.fromhex("3003020105")
open(folder + "/wrapper-eight-length-bytes", "wb").write(
    swrv_oid + b"\x04\x88" + (len(value)).to_bytes(8, "big") + value + bytes(8))
open(folder + "/wrapper-wrapping-length", "wb").write(
    swrv_oid + b"\x04\x88" + b"\xff" * 7 + b"\xf9" + value + bytes(8))
PY

# Signing specifications: an inline key body, a token with a hexadecimal slot, a numeric slot above 32 bits.
printf '{"key":"MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg"}' > "$here/fuzz_signing_spec/inline-key"
printf '{"pkcs11":{"provider":"/usr/lib/softhsm/libsofthsm2.so","slot":"0x1A","pin":"1234","id":"01","tag":"t"},"wrapped-key":"w"}' \
  > "$here/fuzz_signing_spec/token"
printf '{"pkcs11":{"slot":4294967297,"pin":""}}' > "$here/fuzz_signing_spec/numeric-slot"

# mkkpcert's values (byte 0 % 4): a test-vectors file, a field list, hexadecimal bytes, a bounded number.
mkdir -p "$here/fuzz_kp_values"
printf '\000{"primary":{"serial":"0x0102","not_before":"240101000000Z"},"fields":{"smek":{"iv":"%s","rs":"%s"},"bmek":{}}}' \
  "$(printf '00%.0s' {1..16})" "$(printf '11%.0s' {1..32})" > "$here/fuzz_kp_values/vectors"
printf '\001keys, MSV,,swrev,none' > "$here/fuzz_kp_values/field-list"
printf '\0020x0a0B  01' > "$here/fuzz_kp_values/hex"
printf '\0130x00ffffff' > "$here/fuzz_kp_values/bounded"

mkdir -p "$here/fuzz_dared_values"
printf '\0000x5' > "$here/fuzz_dared_values/mask"
printf '\000FFFFFFFFFFFFFFFF' > "$here/fuzz_dared_values/mask-64"
printf '\0011,,0xBEEF,ffff,' > "$here/fuzz_dared_values/keys"

# Key-provisioning payloads (byte 0: bit 0 dry run): certificates with the TI key-provisioning extensions made
# by openssl with a throw-away key; one single, one dual (two back to back), one with hexadecimal-text masks
# and crafted extended-OTP integers, and one with trailing bytes.
mkdir -p "$here/fuzz_kp_explain"
kp_work="$(mktemp -d)"
python3 - "$kp_work" <<'PY'
import sys
work = sys.argv[1]

def length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body

def tlv(tag, body):
    return bytes([tag]) + length(len(body)) + body

def integer(n):
    body = n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big")
    return tlv(0x02, body)

def plain(value, flags=0xA5A5A55A):
    return tlv(0x30, tlv(0x04, value) + integer(flags))

def aes(flags):
    return tlv(0x30, tlv(0x04, bytes(48)) + tlv(0x04, bytes(16)) + tlv(0x04, bytes(32)) + integer(48) + integer(flags))

def otp(masks, offset, size):
    return tlv(0x30, tlv(0x04, bytes(16)) + tlv(0x04, bytes(16)) + tlv(0x04, bytes(32)) + tlv(0x04, masks)
               + integer(offset) + integer(size) + integer(0xA5A5A55A))

def config(name, fields):
    lines = ["[req]", "distinguished_name=dn", "prompt=no", "x509_extensions=ext", "[dn]", "CN=kp", "[ext]"]
    for oid, value in fields:
        lines.append("1.3.6.1.4.1.294.1.%d=DER:%s" % (oid, value.hex()))
    open("%s/%s.cnf" % (work, name), "w").write("\n".join(lines) + "\n")

base = [(67, aes(0x5A5AA55A)), (68, aes(0xA5A5A55A)), (77, plain(bytes([0, 0, 0, 1]))),
        (74, plain(bytes([0, 0, 0, 1]))), (79, plain(bytes([7]))), (82, plain(bytes([5]))),
        (81, tlv(0x30, tlv(0x04, bytes([0, 0, 2, 0]))))]
config("single", base + [(73, otp(bytes(7) + b"\x03" + bytes(8), 0, 256))])
config("backup", [(70, aes(0xA5A5A55A)), (71, aes(0x12345678)), (77, plain(bytes([0, 0, 0, 3]))),
                  (67, aes(0xA5A5A55A))])
config("text-masks", base + [(73, otp(b"0000000000000003000000000000000c", 0xFFFFFF80, 0x100))])
PY
for name in single backup text-masks; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$kp_work/$name.key" -config "$kp_work/$name.cnf" \
    -days 1 -outform DER -out "$kp_work/$name.der" 2>/dev/null
done
{ printf '\000'; cat "$kp_work/single.der"; } > "$here/fuzz_kp_explain/single"
{ printf '\001'; cat "$kp_work/backup.der" "$kp_work/single.der"; } > "$here/fuzz_kp_explain/dual-dry-run"
{ printf '\000'; cat "$kp_work/text-masks.der"; } > "$here/fuzz_kp_explain/text-masks"
{ printf '\000'; cat "$kp_work/single.der"; printf '\061\005trail'; } > "$here/fuzz_kp_explain/trailing-bytes"
rm -rf "$kp_work"

# Sector masks: three sectors, two vectors (refused), all 64 sectors with bits 40 and 63.
mkdir -p "$here/fuzz_sector_mask"
printf '[[true,false,true]]' > "$here/fuzz_sector_mask/three"
printf '[[true],[false]]' > "$here/fuzz_sector_mask/two-vectors"
printf '[[%s]]' "$(python3 -c 'print(",".join("true" if i in (40, 63) else "false" for i in range(64)))')" > "$here/fuzz_sector_mask/sixty-four"
# C29 security-configuration images by their field offsets, with the CRC from zlib: the SSU-mode-1
# template, a production image, and the checker's edge cases. Byte 0 selects the CPU (bits 0-1), the SSU
# mode handed to a CPU2/CPU3 validation (bits 2-3: 0, 0x30, 0x0C, 0x03), HS-FS (bit 4) and a waived
# owner check (bit 5).
mkdir -p "$here/fuzz_seccfg_image"
python3 - "$here/fuzz_seccfg_image" <<'PY'
import struct, sys, zlib
folder = sys.argv[1]

def put(img, off, fmt, value):
    struct.pack_into("<" + fmt, img, off, value)

def row(img, n, w0, w1, access, config):
    struct.pack_into("<IIIHH", img, n * 16, w0, w1, access, 0, config)

def fix_crc(img):
    put(img, 0x7F4, "I", zlib.crc32(bytes(img[0:0x6C0] + img[0x7A0:0x7F4] + img[0x7F8:0x800])))
    return img

def template():
    img = bytearray(2048)
    for n in range(96):
        img[n * 16:n * 16 + 16] = bytes.fromhex("FEFFFFFFFEFFFFFF" + "FF" * 8)
    img[0x668:0x66B] = img[0x66C:0x66F] = b"\x01\x01\x01"
    for block in (0x670, 0x680, 0x690, 0x6A0):
        struct.pack_into("<IxxBBI", img, block, 0xFFFFFFFF, 1, 1, 0xFFFFFFFF)
    struct.pack_into("<HHHH", img, 0x6B8, 0xC101, 0xC101, 0xC101, 0xC101)
    for slot in range(7):
        img[0x6C0 + slot * 0x20:0x6C0 + slot * 0x20 + 16] = bytes(0x90 + slot * 0x10 + i for i in range(16))
    put(img, 0x7A0, "H", 0x4221); img[0x7A5] = 0xFF; put(img, 0x7A8, "I", 0xFFFFFFFF)
    img[0x7AD] = img[0x7AE] = 0xFF; img[0x7B2] = 0xA5
    struct.pack_into("<IIIIII", img, 0x7B8, 0x55555555, 0x55555555, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    img[0x7D3:0x7D8] = bytes([1, 2, 3, 1, 1])
    img[0x7DB:0x7E8] = bytes([1, 2, 1, 3, 4, 5, 6, 7, 1, 1, 1, 1, 1])
    put(img, 0x7F8, "I", 0x30); put(img, 0x7FC, "H", 1)
    return fix_crc(img)

def production():
    img = template()
    row(img, 0, 0x10000000, 0x10000000, 0x4, 0x0001)
    row(img, 1, 0x30226000, 0x30227000, 0xC, 0x0001)
    row(img, 2, 0x302C0000, 0x302C1000, 0xC, 0x0001)
    row(img, 3, 0x60080000, 0x60090000, 0xC, 0x0001)
    row(img, 4, 0x20000000, 0x20007000, 0x4C, 0x0083)
    row(img, 5, 0x20010000, 0x2001F000, 0xC0, 0x0083)
    row(img, 6, 0x20020000, 0x20020000, 0x300, 0x0004)
    put(img, 0x7F8, "I", 3); img[0x7AB] = 0x5A
    img[0x7C8:0x7D0] = bytes([0x21, 0x03, 0x25, 0x27, 0x43, 0x85, 0x00, 0x01])
    return fix_crc(img)

def changed(img, edits, crc=True):
    img = bytearray(img)
    for off, fmt, value in edits:
        put(img, off, fmt, value)
    return fix_crc(img) if crc else img

assert zlib.crc32(b"123456789") == 0xCBF43926
seeds = {
    "template": (0x00, template()),
    "production": (0x00, production()),
    "production-without-0x30226000": (0x00, changed(production(), [(0x10, "I", 0x30227000)])),
    "ssu-0x31": (0x00, changed(template(), [(0x7F8, "I", 0x31)])),
    "owner-c002-hs-fs": (0x10, changed(production(), [(0x6BE, "H", 0xC002)])),
    "owner-c002-hs-fs-waived": (0x30, changed(production(), [(0x6BE, "H", 0xC002)])),
    "zone-5101": (0x00, changed(production(), [(0x6B8, "H", 0x5101)])),
    "debug-7777": (0x00, changed(template(), [(0x7A0, "H", 0x7777)])),
    "cpu2-mode-0": (0x01, template()),
    "cpu2-mode-3-bad-crc": (0x0D, changed(template(), [(0x7F4, "I", 0x12345678)], crc=False)),
    "cpu3-erased-status": (0x0E, changed(template(), [(0x7B8, "I", 0xFFFFFFFF), (0x7BC, "I", 0xFFFFFFFF)])),
    "boot-5a-all-03": (0x00, changed(production(), [(0x7C8, "I", 0x03030303), (0x7CC, "I", 0x03030303)])),
    "boot-5a-one-41": (0x00, changed(production(), [(0x7C8, "I", 0x03030303), (0x7CC, "I", 0x03410303)])),
    "short-2047": (0x00, template()[:2047]),
}
for name, (control, img) in seeds.items():
    open(folder + "/" + name, "wb").write(bytes([control]) + bytes(img))
PY
# Emulator adapter handle texts: an address, the widest one, zero and a bad digit.
mkdir -p "$here/fuzz_emu_adapter_handle"
printf '0x7ffd5a3c1e80' > "$here/fuzz_emu_adapter_handle/address"
printf '0xffffffffffffffff' > "$here/fuzz_emu_adapter_handle/widest"
printf '0x0' > "$here/fuzz_emu_adapter_handle/zero"
printf '0x12zz' > "$here/fuzz_emu_adapter_handle/bad-digits"
# Emulator serial mailboxes: control bytes, then the words low byte first.
mkdir -p "$here/fuzz_emu_mailbox"
python3 - "$here/fuzz_emu_mailbox" <<'PY'
import struct, sys
folder = sys.argv[1]
def seed(name, control, failures, queued, words):
    open(folder + "/" + name, "wb").write(bytes([control, failures, queued]) + struct.pack("<%dH" % len(words), *words))
seed("continuous-turn", 0x00, 0x00, 5, [1, 2, ord("a"), ord("b")] + [0] * 60)
seed("continuous-host-done", 0x00, 0x00, 40, [2, 0] + [0] * 62)
seed("continuous-count-too-big", 0x00, 0x02, 0, [1, 999] + [0x41] * 30)
seed("stepped-breakpoint", 0x07, 0x00, 3, [2, ord("h"), ord("i")] + [0] * 45)
seed("stepped-count-too-big", 0x07, 0x01, 0, [300] + [0x42] * 47)
seed("stepped-running", 0x05, 0x00, 0, [1, 0x43] + [0] * 46)
PY
# Loader reports of a job: a one-loader run to its launch, a banner then a link failure, a warning then a
# cancel. Each report: state, index, event kind, fraction in 255ths, payload length, payload.
python3 - "$here/fuzz_job_progress" <<'PY'
import os, sys
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
def report(state, index, kind, fraction, payload=b""):
    return bytes([state, index, kind, fraction, len(payload)]) + payload
seeds = {
    "one-loader-launch": bytes([1]) + report(1, 0, 1, 0) + report(1, 0, 7, 51, b'{"sectors":["A"]}')
        + report(1, 0, 8, 102) + report(1, 0, 10, 204) + report(0, 0, 12, 255),
    "banner-then-link-error": bytes([2]) + report(0, 0, 13, 0, b'{"info":"B\\n"}')
        + report(3, 0, 14, 51, b'{"error":"x","link":true}'),
    "warning-cancel": bytes([1]) + report(1, 1, 14, 25, b'{"error":"Error: warn"}') + report(2, 1, 0, 51),
}
for name, data in seeds.items():
    open(os.path.join(folder, name), "wb").write(data)
PY
# XBL-C29 loader parameters: byte 0 picks the parameter (bits 0-2), the mode (bits 3-4) and the chip (bit 5).
mkdir -p "$here/fuzz_xbl_c29_loader_parameters"
printf '\x20{"global":{"sector_mask":[[true,false,true]],"active_domains":["CPU1"],"top_mode":"cp"}}' > "$here/fuzz_xbl_c29_loader_parameters/global"
printf '\x22{"settings":{"mode":"app","baudrate":[115200,921600],"loadnode":2,"ping_spacing_ms":100,"certified_blocks":{"CPU1":[1,2,3,4]}}}' > "$here/fuzz_xbl_c29_loader_parameters/settings-app"
printf '\x3a{"settings":{"mode":"cp","certified_blocks":{"CPU1":[4096,16,4112,48],"CPU1_SECCFG":[4096,64,268443648,2048]}}}' > "$here/fuzz_xbl_c29_loader_parameters/settings-cp"
printf '\x12{"settings":{"mode":"kp","hsm_rt_buf_addr":537788416}}' > "$here/fuzz_xbl_c29_loader_parameters/settings-kp"
printf '\x01{"chip":{"architecture":{"type":"c29","data_width_bytes":1}}}' > "$here/fuzz_xbl_c29_loader_parameters/chip"
printf '\x03-2147483648' > "$here/fuzz_xbl_c29_loader_parameters/runmode"
printf '\x04true' > "$here/fuzz_xbl_c29_loader_parameters/final-stage"
mkdir -p "$here/fuzz_modbus_loader"
printf '\000{"settings":{"loadnode":4,"baudrate":[115200],"ping_spacing_ms":300,"custom_function_code":321}}' > "$here/fuzz_modbus_loader/settings"
printf '\001{"global":{"sector_mask":[[true,false,true]],"image_otp_sector_mask":[[true]]}}' > "$here/fuzz_modbus_loader/global"
printf '\003+1' > "$here/fuzz_modbus_loader/runmode"
printf '\004\144\000\011\102\001\002\003\004\005\006\007\010' > "$here/fuzz_modbus_loader/challenge-reply"
printf '\004\144\000\005\177\000\043\000\061' > "$here/fuzz_modbus_loader/negative-reply"
# XBL target simulator: parameters, and a job of requests (ping, challenge, key, chip ID, flash API, program
# size, erase, program, verify, reset), each a length byte and the request's words high byte first.
mkdir -p "$here/fuzz_xbl_tester"
printf '\000{"settings":{"loadnode":2,"baudrate":[115200]}}' > "$here/fuzz_xbl_tester/settings"
printf '\001{"global":{"sector_mask":[[true]]}}' > "$here/fuzz_xbl_tester/global"
printf '\002{"chip":{"architecture":{"type":"c28x","data_width_bytes":2}}}' > "$here/fuzz_xbl_tester/chip"
printf '\003\002\000\076\002\000\002\012\000\003\001\002\003\004\005\006\007\010\002\000\004\002\000\040\002\000\046\006\000\041\000\005\000\000\012\000\043\000\000\200\000\001\002\003\004\004\000\021\000\002\004\000\021\000\001' > "$here/fuzz_xbl_tester/job"
printf '\003\004\000\041\000\001\014\000\041\000\001\000\000\000\000\000\000\000\000\002\000\043\002\000\001' > "$here/fuzz_xbl_tester/refusals"
mkdir -p "$here/fuzz_xbl_c29_loader_run"
printf '\x10\x00\x00\x08\x02\x00\x7e\x08\x06\x00\x41\x00\x0e\x10\x00\x00\x08\x04\x00\x66\x00\x12\x08\x0e\x00\x44\x00\x00\x00\x00\x12\x34\x56\x78\x00\x00\x00\x05\x08\x08\x00\x7d\x00\x01\x00\x09\x00\x0a\x08\x04\x00\x7d\x00\x02\x08\x04\x00\x60\x01\x02\x08\x04\x00\x61\x00\x00\x08\x04\x00\x61\x00\x00\x08\x08\x00\x63\x10\x00\x10\x00\x00\x00\x08\x08\x00\x63\x10\x00\x10\x20\x00\x00\x08\x06\x00\x7d\x00\x03\x00\x00' > "$here/fuzz_xbl_c29_loader_run/app"
printf '\x4f\x00\x00\x08\x02\x00\x7e\x08\x06\x00\x41\x00\x0e\x10\x00\x00\x08\x04\x00\x66\x00\x12\x08\x08\x00\x63\x20\x00\x00\x00\x00\x00\x08\x08\x00\x63\x20\x00\x00\x1c\x00\x00\x08\x06\x00\x7d\x00\x06\x00\x00\x08\x08\x00\x63\x20\x00\x00\x00\x00\x00\x08\x08\x00\x7d\x00\x07\x00\x01\xff\xff' > "$here/fuzz_xbl_c29_loader_run/cp"
printf '\x00\x00\x00\x08\x02\x00\x7e\x08\x06\x00\x41\x00\x0e\x10\x00\x00\x08\x06\x00\x7f\x00\x26\x00\x11\x08\x06\x00\x7f\x00\x23\x00\x31' > "$here/fuzz_xbl_c29_loader_run/negative"
printf '\x05\x00\x00\x18\x02\x00\x40\x00\x00' > "$here/fuzz_xbl_c29_loader_run/skipped"
printf '\x20\x00\x00\x06\x07' > "$here/fuzz_xbl_c29_loader_run/activation"
# XBL-C29 through a debug probe (byte 0: mode, top mode, final stage, probe writes, SECCFG image, no
# emulator; then per request a control byte and its reply units): each path to its end, and a refusal.
mkdir -p "$here/fuzz_xblemu_c29_loader_run"
printf '\x00\x00\x00\x00\x08\x02\x00\x7e\x08\x08\x00\x64\x20\x00\x00\x00\x00\x00\x08\x06\x00\x44\x00\x00\x00\x00\x08\x08\x00\x7d\x00\x01\x00\x09\x00\x0a\x08\x04\x00\x7d\x00\x02\x08\x04\x00\x60\x01\x02\x08\x04\x00\x61\x00\x00\x08\x04\x00\x61\x00\x00\x08\x08\x00\x63\x10\x00\x10\x00\x00\x00\x08\x08\x00\x63\x10\x00\x10\x20\x00\x00\x08\x08\x00\x63\x10\x00\x10\x40\x00\x00\x08\x08\x00\x63\x10\x00\x10\x60\x00\x00\x08\x08\x00\x63\x10\x00\x10\x80\x00\x00\x08\x08\x00\x63\x10\x00\x10\xa0\x00\x00\x08\x08\x00\x63\x10\x00\x10\xc0\x00\x00\x08\x06\x00\x7d\x00\x03\x00\x00\x00' > "$here/fuzz_xblemu_c29_loader_run/app"
printf '\x10\x00\x00\x00\x08\x02\x00\x7e\x08\x08\x00\x64\x20\x00\x00\x00\x02\x00\x08\x0e\x00\x44\x00\x00\x00\x00\x12\x34\x56\x78\x00\x00\x00\x05\x08\x08\x00\x7d\x00\x01\x00\x09\x00\x0a\x08\x04\x00\x7d\x00\x02\x08\x04\x00\x60\x01\x02\x08\x04\x00\x61\x00\x00\x08\x04\x00\x61\x00\x00\x00\x00\x08\x08\x00\x65\x10\x00\x10\x00\x00\x00\x08\x06\x00\x7d\x00\x03\x00\x00' > "$here/fuzz_xblemu_c29_loader_run/buffered"
printf '\x02\x00\x00\x00\x08\x02\x00\x7e\x08\x08\x00\x64\x20\x00\x00\x00\x00\x00\x08\x08\x00\x63\x20\x0e\x00\x00\x00\x00\x08\x08\x00\x63\x20\x0e\x00\x20\x00\x00\x08\x08\x00\x63\x20\x0e\x00\x40\x00\x00\x08\x08\x00\x63\x20\x0e\x00\x60\x00\x00\x08\x08\x00\x63\x20\x0e\x00\x80\x00\x00\x08\x08\x00\x63\x20\x0e\x00\xa0\x00\x00\x08\x08\x00\x63\x20\x0e\x00\xc0\x00\x00\x08\x0a\x00\x7d\x00\x05\x00\x00\x00\x00\x00\x00' > "$here/fuzz_xblemu_c29_loader_run/kp"
printf '\x03\x00\x00\x00\x08\x02\x00\x7e\x08\x08\x00\x64\x20\x00\x00\x00\x00\x00\x00\x00\x08\x06\x00\x7d\x00\x06\x00\x00\x00\x00\x08\x06\x00\x7d\x00\x07\x00\x00\x08\x06\x00\x7d\x00\x08\x00\x00' > "$here/fuzz_xblemu_c29_loader_run/cp"
printf '\x01\x00\x00\x00\x08\x02\x00\x7e\x08\x08\x00\x64\x20\x00\x00\x00\x00\x00\x08\x06\x00\x44\x00\x00\x00\x00\x08\x08\x00\x7d\x00\x01\x00\x09\x00\x0a\x08\x08\x00\x63\x00\x00\x00\x00\x00\x00\x08\x08\x00\x63\x00\x00\x00\x20\x00\x00\x08\x08\x00\x63\x00\x00\x00\x40\x00\x00\x08\x08\x00\x63\x00\x00\x00\x60\x00\x00\x08\x08\x00\x63\x00\x00\x00\x80\x00\x00\x08\x08\x00\x63\x00\x00\x00\xa0\x00\x00\x08\x08\x00\x63\x00\x00\x00\xc0\x00\x00\x08\x14\x00\x7d\x00\x04\x00\x00\x03\x02\x01\x04\x05\x55\x01\x00\x00\x09\x00\x01\x00\x00' > "$here/fuzz_xblemu_c29_loader_run/hsmrt"
printf '\x00\x00\x00\x00\x08\x02\x00\x7e\x08\x06\x00\x7f\x00\x24\x00\x11' > "$here/fuzz_xblemu_c29_loader_run/negative"
# Simulated target (byte 0 % 3: 0 channel text, 1 parameter keys and values separated by zero bytes, 2 an
# information key): the chip fixtures as channel texts, directly and as a nested chip text.
mkdir -p "$here/fuzz_sim_emu"
data="$here/../../tests/data"
{ printf '\000sim:{"pc_register":4,"chip":'; cat "$data/kxemu/chip-c28x-flash.json"; printf '}'; } > "$here/fuzz_sim_emu/chip"
{ printf '\000sim:{"chip":'; python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read().strip()), end="")' "$data/core/chip-two-banks.json"; printf '}'; } > "$here/fuzz_sim_emu/chip-text"
printf '\000sim:{"memory":{"flash":{"banks":[{"sectors":[{"range":[16384,32767,1]},{"range":["1","2"]},{"range":[-2,-1]}]}]}}}' > "$here/fuzz_sim_emu/ranges"
printf '\001sim-watch-pool\0004\000sim-stop-after\0000\000sim-stop-pc\000 0x3f00\000sim-watch-pc\000none\000sim-watch-on-step\000zz\000sim-fail\000 run , step' > "$here/fuzz_sim_emu/parameters"
printf '\002sim-peek: 0x100' > "$here/fuzz_sim_emu/peek"
# "xds:" port texts (the text after the prefix): each probe kind, a serial number in the adapter text, a
# C29 core list, a product identifier, and a serial number with a line break.
mkdir -p "$here/fuzz_ti_emu_xds_port"
printf '{"adapter":"XDS110:L1234","target":"Delfino3"}' > "$here/fuzz_ti_emu_xds_port/xds110-serial"
printf '{"adapter":"xds110-2w","target":"29h850","c29_cores":[2,3]}' > "$here/fuzz_ti_emu_xds_port/two-wire-c29"
printf '{"adapter":"XDS100v3","target":"piccolo3","pid":4660,"serial_number":"TI-1"}' > "$here/fuzz_ti_emu_xds_port/xds100-pid"
printf '{"adapter":"xds2xx::x","target":"concerto36"}' > "$here/fuzz_ti_emu_xds_port/xds2xx-colons"
printf '{"adapter":"XDS200","target":"28p650","serial_number":"A\\n$ sepk"}' > "$here/fuzz_ti_emu_xds_port/serial-line-break"
# UDS loader runs (byte 0: bit 0 run mode 1, bit 1 no bit rate, bits 3-4 the erase mask; then per request a
# control byte, bits 3-4 the answer units, each a length byte and its bytes): a whole job, pending, busy
# and negative answers, a seed without a module, the activation run.
mkdir -p "$here/fuzz_xcbl_loader_run"
printf '\x08\x00\x00\x00\x00\x08\x01\x7e\x08\x06\x50\x02\x00\x19\x0b\xb8\x08\x02\x67\x01\x08\x05\x71\x01\xff\x00\x10\x08\x04\x74\x20\x04\x00\x08\x02\x76\x01\x08\x03\x77\x61\x4f\x08\x06\x71\x01\x03\x04\x22\xff\x08\x06\x71\x03\x03\x04\x20\x02\x08\x02\x51\x01' > "$here/fuzz_xcbl_loader_run/job"
printf '\x08\x00\x00\x00\x00\x08\x01\x7e\x10\x03\x7f\x10\x78\x06\x50\x02\x00\x19\x0b\xb8\x08\x03\x7f\x27\x21\x08\x02\x67\x01\x08\x03\x7f\x31\x31' > "$here/fuzz_xcbl_loader_run/negative"
printf '\x02\x00\x00\x00\x08\x01\x7e\x08\x06\x50\x02\x00\x19\x0b\xb8\x08\x0a\x67\x01\x01\x02\x03\x04\x05\x06\x07\x08' > "$here/fuzz_xcbl_loader_run/seed"
printf '\x01\x00\x00\x00\x00\x00\x06\x07' > "$here/fuzz_xcbl_loader_run/activation"
# TI secure binaries (byte 0: bit 0 certificate address, bit 1 load address, bit 2 big-endian, bit 3 units
# of 2 bytes): an application image, an encrypted image with key derivation, two security-configuration
# sections 0x1000 apart, and a certificate whose image size reaches far past the file.
mkdir -p "$here/fuzz_ti_secure_binary"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out tsb-key.pem 2>/dev/null
tsb_cert() { # <output> <boot sequence hex> [more -addext arguments]
  local out="$1" boot="$2"; shift 2
  openssl req -x509 -new -key tsb-key.pem -subj /CN=seed -days 1 -outform DER -out "$out" \
    -addext "1.3.6.1.4.1.294.1.1=DER:$boot" "$@" 2>/dev/null
}
tsb_cert app.der 3013020101020110020100040410000000020201""00
tsb_cert enc.der 3012020101020110020100040410000000020140 \
  -addext "1.3.6.1.4.1.294.1.4=DER:30590410$(printf '11%.0s' {1..16})0420$(printf '22%.0s' {1..32})0201010420$(printf '33%.0s' {1..32})" \
  -addext "1.3.6.1.4.1.294.1.5=DER:30220420$(printf '33%.0s' {1..32})"
tsb_cert seccfg.der 3013020103020110020100040410000000020201""00
tsb_cert huge.der 3016020101020110020100040410000000020500FFFFFF00
python3 - "$here/fuzz_ti_secure_binary" <<'PY'
import sys
folder = sys.argv[1]
def read(name):
    return open(name, "rb").read()
def write(name, control, data):
    open(folder + "/" + name, "wb").write(bytes([control]) + data)
app, enc, seccfg, huge = read("app.der"), read("enc.der"), read("seccfg.der"), read("huge.der")
write("application", 0x01, app + bytes(0x400 - len(app)) + bytes(range(256)))
write("encrypted", 0x00, enc + bytes(range(0x40)))
section = seccfg + bytes(2048 - len(seccfg)) + bytes([0x5A]) * 0x100
write("two-seccfg-sections", 0x02, section + b"\xff" * (0x1000 - len(section)) + section)
write("image-size-past-file", 0x09, huge + bytes(0x20))
PY
# Security-configuration profiles: byte 0 sets the overrides, the rest is the Lua text.
mkdir -p "$here/fuzz_seccfg_profile"
printf '\000return { system_links = { { name = "LINK2", is_link2 = true, code_flash_kb = 64 }, { name = "LINK1", is_link1 = true } }, system_stacks = {}, modules = {}, sandboxes = {}, flash_load_size_kb = 16 }' > "$here/fuzz_seccfg_profile/minimal"
printf '\024return { route = "hs-se", flasher = { link = "LINK1", debug_console = true }, isolated_peripherals = { "SPIA_REGS" }, system_links = { { name = "LINK2", is_link2 = true, code_flash_kb = 64, periphs_rw = "*" }, { name = "LINK1", is_link1 = true } }, system_stacks = {}, modules = { { name = "M", periphs_rw = { "EPWM*_REGS", "@crypto", except = { "EPWM2_REGS" } } } }, sandboxes = {}, flash_load_size_kb = 16 }' > "$here/fuzz_seccfg_profile/flasher-wildcard"
printf '\001return { bank_mode = 2, update_owners = { seccfg = { cpu = "CPU-HSM" } }, cores = { CPU1 = { system_links = { { name = "LINK2", is_link2 = true, code_flash_kb = 64 }, { name = "LINK1", is_link1 = true } }, system_stacks = {}, modules = {}, sandboxes = {}, flash_load_size_kb = 16 }, CPU3 = { system_links = { { name = "LINK2", is_link2 = true, code_flash_kb = 32 }, { name = "LINK1", is_link1 = true } }, system_stacks = {}, modules = {}, sandboxes = {}, flash_load_size_kb = 8 } } }' > "$here/fuzz_seccfg_profile/multi-core"
printf '\000local t = {} for i = 1, 10 do t[i] = string.format("M%%d", i) end return { raw_image = t[1] }' > "$here/fuzz_seccfg_profile/raw-image"
printf '\000return { allow_no_reflash = true, grant_all_ram = "LINK1", disable_aprs = { "APR_FlashLoad_CPU1" }, lock_unused_aprs = true, system_links = { { name = "LINK2", is_link2 = true, code_flash_kb = 64 }, { name = "LINK1", is_link1 = true, code_flash_kb = 4, fixed_addresses = { codeAPR_Flash = 0x10016000 } } }, system_stacks = { { name = "S1" }, { name = "S2" } }, modules = { { name = "M", rw_data_kb = 8, code_ram_kb = 8, fixed_addresses = { dataAPR_RW = 0x200E8000 } } }, sandboxes = { { name = "SB", links = { "M" } } }, extra_aprs = { { name = "X", type = "Code", size_kb = 4, zero_wait_state = false } }, flash_load_size_kb = 16 }' > "$here/fuzz_seccfg_profile/placement"
printf '\002return { debug = { c29 = { mode = "cpu" }, zone1 = { partial_password = "00112233445566778899AABBCCDDEEFF" } }, boot = { default_bootmode = false, pin_count = 1, bootdef_codes = { "03", "01" } }, update_owners = { zone1 = { cpu = "CPU-HSM", link = "LINK2" } }, system_links = { { name = "LINK2", is_link2 = true, code_flash_kb = 64 }, { name = "LINK1", is_link1 = true } }, system_stacks = {}, modules = {}, sandboxes = {}, flash_load_size_kb = 16 }' > "$here/fuzz_seccfg_profile/policy"
printf '\000return { perspective_core = "CPU2", commit_unused_aprs = true, weprot = { lock_registers = { "WEPROT_CODE_BANKS" }, commit_registers = { "WEPROT_FLC1_B0" } }, cores = { CPU1 = { system_links = { { name = "LINK2", is_link2 = true, code_flash_kb = 64 }, { name = "LINK1", is_link1 = true } }, system_stacks = {}, modules = { { name = "M", code_ram_kb = 8, rw_data_kb = 4 } }, sandboxes = {}, flash_load_size_kb = 16, shared_regions = { { name = "SH", size_kb = 8, link_rw = "LINK1", share_with = { "CPU2" } } } }, CPU2 = { system_links = { { name = "LINK2", is_link2 = true, code_ram_kb = 8, shared_read = { "SH" } }, { name = "LINK1", is_link1 = true } }, system_stacks = {}, modules = { { name = "N", code_ram_kb = 4 }, { name = "M", code_ram_kb = 4, rw_data_kb = 4, fixed_addresses = { codeAPR_RAM = 0x200E8000 }, expect_addresses = { dataAPR_RW = 0x200FF000 } } }, sandboxes = {} } } }' > "$here/fuzz_seccfg_profile/cpu2-perspective"
printf '\000return { system_links = { { name = "LINK2", is_link2 = true, code_flash_kb = 64 }, { name = "LINK1", is_link1 = true }, { name = "SYS", rw_data_kb = 4, stack = "S1", rw_aprs = { "A_data" } } }, system_stacks = { { name = "S1", zone = 2 }, { name = "S2", stack_mem_kb = 8 } }, modules = { { name = "A", rw_data_kb = 4 }, { name = "B", rw_data_kb = 4, stack = "S2", stack_owner_rw = false } }, sandboxes = { { name = "SB", zone = 3, links = { "A" } } }, flash_load_size_kb = 16, custom_bootloader = { size_kb = 12 }, secondary_flash_kb = { CPU2 = 64 }, extra_aprs = { { name = "E", type = "Code", memory_type = "Flash", size_kb = 8, execute_link = "A" } } }' > "$here/fuzz_seccfg_profile/stacks-sandboxes"
mkdir -p "$here/fuzz_cl232_loader"
printf '\000{"settings":{"mode":"bl","loadnode":4,"baudrate":[9600,115200]}}' > "$here/fuzz_cl232_loader/settings"
printf '\001{"global":{"sector_mask":[[true,false,true]]}}' > "$here/fuzz_cl232_loader/global"
printf '\002{"chip":{"architecture":{"type":"c28x","data_width_bytes":2}}}' > "$here/fuzz_cl232_loader/chip"
printf '\004{"settings":{}}' > "$here/fuzz_cl232_loader/template-settings"
printf '\005\000\325\000\001\000\000\000\000' > "$here/fuzz_cl232_loader/program-reply"
printf '\005\000\326\022\064\000\005' > "$here/fuzz_cl232_loader/chip-id-reply"

# GDB remote-protocol byte streams: a split-free packet, two packets with an interrupt and acknowledgements,
# escapes, the alphabet mode, a short stream before an oversized frame, and a payload left open.
mkdir -p "$here/fuzz_gdb_packet_receiver"
printf '\000$qSupported#37' > "$here/fuzz_gdb_packet_receiver/qsupported"
printf '\000$g#67$m0,4#fd\003+-$#00' > "$here/fuzz_gdb_packet_receiver/two-packets-interrupt"
printf '\000$X}]#00$X}\003#d8$?#3F' > "$here/fuzz_gdb_packet_receiver/escapes"
printf '\001\000\001\002\003\004\005\006\007\010\011\012\013' > "$here/fuzz_gdb_packet_receiver/alphabet"
printf '\002$a*b#2d' > "$here/fuzz_gdb_packet_receiver/oversized"
printf '\000$aaaa}' > "$here/fuzz_gdb_packet_receiver/unfinished"

# Keysets under the harness's password: a file as written (mode byte 0) and its inner document alone
# (mode byte 1), with P-256 and P-384 signing keys from openssl and fixed encryption keys.
mkdir -p "$here/fuzz_keyset"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out smpk.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out bmpk.pem
/usr/bin/python3 - "$here/fuzz_keyset" <<'PY'
import base64, json, sys
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives.hashes import SHA256
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
folder = sys.argv[1]
def entry(value):
    return {"value": base64.b64encode(value).decode(), "added_at": "2025-03-07T09:05:01.000000"}
document = {"id": "A" * 32, "name": "seed", "description": "Manufacturer keys (SMPK/BMPK, SMEK/BMEK)",
            "created_at": "2025-03-07T09:05:01.000000",
            "keys": {"smpk_priv": entry(open("smpk.pem", "rb").read()), "bmpk_priv": entry(open("bmpk.pem", "rb").read()),
                     "smek": entry(bytes(range(32))), "bmek": entry(bytes(range(32, 64)))},
            "smpk_signing_algorithm": "secp256r1", "bmpk_signing_algorithm": "secp384r1"}
text = json.dumps(document, separators=(",", ":")).encode()
salt = bytes([0x5A] * 16)
key = base64.urlsafe_b64encode(PBKDF2HMAC(SHA256(), 32, salt, 100000).derive(b"fuzz-keyset-password"))
token = Fernet(key).encrypt(text)
envelope = {"salt": base64.b64encode(salt).decode(), "data": base64.b64encode(token).decode()}
open(folder + "/file", "wb").write(b"\0" + json.dumps(envelope, separators=(",", ":")).encode())
open(folder + "/document", "wb").write(b"\1" + text)
PY

# Replies of the rtnetlink kernel to the CAN link functions, assembled from the uapi layouts: a CAN link with
# every attribute and a flagged TDC nest, another interface before it, a refusal, acknowledgements.
mkdir -p "$here/fuzz_can_link_reply"
/usr/bin/python3 - "$here/fuzz_can_link_reply" <<'PY'
import struct, sys
folder = sys.argv[1]
def pad(b): return b + b"\0" * (-len(b) % 4)
def attr(t, payload): return pad(struct.pack("<HH", 4 + len(payload), t) + payload)
def u32(t, v): return attr(t, struct.pack("<I", v))
def msg(t, body): return pad(struct.pack("<IHHII", 16 + len(body), t, 0, 0, 0) + body)
RTM_NEWLINK, NLMSG_DONE, NLMSG_ERROR, NESTED = 16, 3, 2, 0x8000
def link(name, kind, data):
    info = attr(18, attr(1, kind + b"\0") + attr(2, data))
    return msg(RTM_NEWLINK, struct.pack("<BBHiII", 0, 0, 0, 7, 0, 0) + attr(3, name + b"\0") + info)
timing = struct.pack("<8I", 500000, 875, 25, 30, 20, 8, 4, 2)
limits = b"fake".ljust(16, b"\0") + struct.pack("<8I", 2, 256, 1, 128, 128, 1, 512, 1)
tdc = attr(16 | NESTED, b"".join(u32(t, v) for t, v in ((3, 1), (4, 127), (5, 0), (6, 63), (8, 10), (9, 20))))
can = b"".join((u32(4, 0), attr(1, timing), attr(5, struct.pack("<II", 0x620, 0x220)), u32(3, 80000000),
                attr(2, limits), u32(6, 100), attr(9, timing), attr(10, limits), u32(8, 0x00020001), tdc))
error = lambda code: msg(NLMSG_ERROR, struct.pack("<i", -code) + bytes(16))
def replies(*parts): return b"".join(struct.pack("<HB", len(p), 0) + p for p in parts)
seeds = {"read-state": (0x00, [link(b"can0", b"can", can)]),
         "read-tdc": (0x16, [link(b"can0", b"can", can)]),
         "read-after-other-link": (0x04, [link(b"can1", b"can", can) + link(b"can0", b"can", can)]),
         "read-bridge": (0x00, [link(b"can0", b"bridge", u32(4, 30000))]),
         "read-refused": (0x06, [error(19)]),
         "read-done": (0x06, [msg(NLMSG_DONE, bytes(4))]),
         "change-acknowledged": (0x01, [error(0)]),
         "change-refused-after-other": (0x01, [msg(NLMSG_DONE, bytes(4)), error(95)])}
for name, (mode, parts) in seeds.items():
    open(folder + "/" + name, "wb").write(bytes([mode]) + replies(*parts))
PY

# Frames as the CAN kernel hands them over (classic, FD with bit-rate switch, extended, remote) and a settings
# file of the SocketCAN plug-in.
mkdir -p "$here/fuzz_socket_can_input"
/usr/bin/python3 - "$here/fuzz_socket_can_input" <<'PY'
import struct, sys
folder = sys.argv[1]
def frame(can_id, data, fd=False, flags=0):
    raw = struct.pack("<IBBBB", can_id, len(data), flags, 0, 0) + bytes(data)
    return b"\0" + raw.ljust(72 if fd else 16, b"\0")
seeds = {"classic": frame(0x123, [1, 2, 3]),
         "fd-brs": frame(0x80000000 | 0x18DA10F1, range(12), True, 1),
         "remote": frame(0x40000000 | 0x7FF, []),
         "settings": b"\1bit_timing = 500000/2000000\nissue_immediate_ackn = yes\n[section]\nlog_file = trace.log\n"}
for name, data in seeds.items():
    open(folder + "/" + name, "wb").write(data)
PY

# Signature key files: a PKCS#1 RSA key as dared reads it, the PKCS#8 form it refuses, and a PEM block
# around an empty SEQUENCE. Throwaway keys, made only for these seeds.
mkdir -p "$here/fuzz_signature_key_file"
openssl genrsa -traditional -out "$here/fuzz_signature_key_file/pkcs1-1024.pem" 1024
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$here/fuzz_signature_key_file/pkcs8-1024.pem"
printf -- '-----BEGIN RSA PRIVATE KEY-----\nMAA=\n-----END RSA PRIVATE KEY-----\n' \
  > "$here/fuzz_signature_key_file/empty-sequence.pem"

# Assistant host files for the agent's entry merge: JSON as the hosts write it (other servers, a byte-order
# mark, comments, an array under the key, numbers at the edges) and Codex TOML (tables around the entry,
# an inline entry, a header inside a string). Byte 0 chooses TOML (bit 0) and the JSON key (bits 1-2).
mkdir -p "$here/fuzz_host_config_merge"
/usr/bin/python3 - "$here/fuzz_host_config_merge" <<'PY'
import os, sys
folder = sys.argv[1]
seeds = {
    "json-claude": b'\x00{\n  "numStartups": 12,\n  "theme": "dark",\n  "projects": {"/home/u/p": {"allowedTools": [], "history": [{"display": "x\\u00e9", "n": 1.5e-3}]}},\n  "mcpServers": {"other": {"command": "npx", "args": ["-y", "srv"], "env": {"K": "v"}}}\n}\n',
    "json-bom-current": b'\x00\xef\xbb\xbf{"mcpServers": {"torvex": {"command": "/opt/torvex \\"x\\"\\\\bin/tvx-agent", "args": ["mcp"], "env": {}}}}',
    "json-other-entry": b'\x00{"mcpServers": {"a": {}, "torvex": {"type": "stdio", "command": "/old/tvx-agent", "args": ["mcp"]}, "z": null}}',
    "json-comments": b'\x00{\n  // servers\n  "mcpServers": {},\n}\n',
    "json-array-under-key": b'\x02{"$schema": "https://example.invalid/s.json", "mcp": [1, 2]}',
    "json-empty": b'\x04',
    "json-numbers": b'\x00{"n": [0, -0, 1e2, 1.7976931348623157e308, 5e-324, 18446744073709551615, -9223372036854775808]}',
    "toml-codex": b'\x01# Codex\nmodel = "o4"\napproval_policy = "on-request"\n\n[history]\npersistence = "save-all"\n\n[mcp_servers.docs]\ncommand = "npx"\nargs = ["-y", "docs"]\nenv = { A = "1" }\n',
    "toml-replace": b'\x01[mcp_servers.a]\ncommand = "a"\n\n[mcp_servers.torvex]\n# old\ncommand = "/old"\nargs = ["mcp"]\n\n[mcp_servers.z]\ncommand = "z"\nstarted = 1979-05-27T07:32:00Z\nratio = nan\n',
    "toml-inline": b'\x01mcp_servers = { torvex = { command = "x" } }\n',
    "toml-strings": b'\x01s = """\n[mcp_servers.torvex]\n"""\nt = \'\'\'a\'\'\'\n[mcp_servers.torvex]\ncommand = "x"\n',
}
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
PY

# The agent's seccfg image and overrides arguments: a marked 2048-byte block on one line, the same wrapped
# in CR LF lines with overrides, a URL-safe fragment with a foreign override, 2049 bytes with a real-valued
# mode.
mkdir -p "$here/fuzz_seccfg_tool_arguments"
/usr/bin/python3 - "$here/fuzz_seccfg_tool_arguments" <<'PY'
import base64, json, os, struct, sys
folder = sys.argv[1]
image = bytearray(2048)
struct.pack_into("<II", image, 1976, 0x55555555, 0x55555555)
text = base64.b64encode(bytes(image)).decode()
wrapped = "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))
seeds = {
    "marked-image": {"cpu1": text},
    "wrapped-image-and-overrides": {"cpu1": wrapped, "overrides": {"ssu_mode": 2, "route": "hs-fs"}},
    "url-safe-fragment": {"cpu1": "ab-_cd==x", "overrides": {"mode": 1}},
    "unmarked-2049": {"cpu1": base64.b64encode(bytes(2049)).decode(), "overrides": {"ssu_mode": 2.0}},
}
for name, arguments in seeds.items():
    with open(os.path.join(folder, name), "w") as f:
        f.write(json.dumps(arguments))
PY
