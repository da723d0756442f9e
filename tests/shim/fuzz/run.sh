#!/usr/bin/env bash
# Builds the version block fuzz target with libFuzzer and the address
# sanitizer and runs it for a bounded number of inputs, starting from a
# standard block. Exit status is the fuzzer's: non-zero on any finding.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
if [ -n "${SHIM_FUZZ_OUT:-}" ]; then
  out="$SHIM_FUZZ_OUT"
  mkdir -p "$out"
else
  out="$(mktemp -d)"
  trap 'rm -rf "$out"' EXIT
fi
runs="${SHIM_FUZZ_RUNS:-2000000}"
cxx="${CXX_FUZZ:-clang++}"

"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$here/version_block_fuzz.cpp" "$root/src/shim/version_block_search.cpp" \
  -o "$out/version_block_fuzz"

corpus="$out/corpus"
mkdir -p "$corpus"
# A standard block: key VS_VERSION_INFO, fixed information at offset 40.
printf '%b' '\x5c\x00\x34\x00\x00\x00\x56\x00\x53\x00\x5f\x00\x56\x00\x45\x00\x52\x00\x53\x00\x49\x00\x4f\x00\x4e\x00\x5f\x00\x49\x00\x4e\x00\x46\x00\x4f\x00\x00\x00\x00\x00\xbd\x04\xef\xfe\x00\x00\x01\x00\x02\x00\x01\x00\x04\x00\x03\x00\x02\x00\x01\x00\x04\x00\x03\x00\x3f\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$corpus/standard"

"$out/version_block_fuzz" -runs="$runs" -max_len=512 "$corpus"
