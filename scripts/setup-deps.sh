#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is present; the one place that installs anything.
set -euo pipefail

packages=(
  # build tools
  build-essential cmake ninja-build pkg-config git mold
  # libraries
  libboost1.81-all-dev libboost-json1.81-dev libbotan-2-dev libcrypto++-dev rapidjson-dev librapidxml-dev libtoml11-dev
  liblua5.4-dev lua-cjson
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the standard Cryptoki (PKCS#11) header
  libp11-kit-dev
  # outside reference tools used by tests
  binutils srecord libxml2-utils lua5.4 python3 python3-crcmod python3-argon2 python3-cryptography libmodbus-dev softhsm2
  socat opensc curl gdb gdbserver
  # a key object without CKA_ID, which the token tools cannot make
  python3-pykcs11
  # the CAN link tests: ip and strace as references inside a throwaway network namespace (unshare)
  iproute2 strace util-linux
  # a faked clock and a second certificate parser for the key-provisioning certificate tests
  faketime gnutls-bin
  # benchmarks: wall time and peak memory of each run; the Argon2 and OpenSSL CLIs for the package case
  time argon2 openssl
  # fuzzing (clang's libFuzzer and sanitizer runtimes)
  clang libclang-rt-14-dev
)

# The MCP test client (tests/mcp) runs on Node.js: Debian's nodejs and npm only where the machine has no
# node of its own.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing Debian packages: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
