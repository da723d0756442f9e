#!/usr/bin/env bash
# Builds the version block fuzz target with libFuzzer and the address
# sanitizer and runs it for a bounded number of inputs, starting from a
# standard block. Exit status is the fuzzer's: non-zero on any finding.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${SHIM_FUZZ_OUT:-$(mktemp -d)}"
runs="${SHIM_FUZZ_RUNS:-2000000}"
cxx="${CXX_FUZZ:-clang++}"

"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$here/version_block_fuzz.cpp" "$root/src/shim/version_block_search.cpp" \
  -o "$out/version_block_fuzz"

corpus="$out/corpus"
mkdir -p "$corpus"
# A standard block: key VS_VERSION_INFO, fixed information at offset 40.
python3 - "$corpus/standard" <<'PY'
import struct, sys
key = "VS_VERSION_INFO\0".encode("utf-16-le")
fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, 0x10002, 0x30004, 0x10002, 0x30004,
                    0x3F, 0, 4, 2, 0, 0, 0)
block = struct.pack("<HHH", 92, 52, 0) + key + b"\0\0" + fixed
open(sys.argv[1], "wb").write(block)
PY

"$out/version_block_fuzz" -runs="$runs" -max_len=512 "$corpus"
