#!/usr/bin/env bash
# The built libraries' form, read from their ELF tables: the shim exports
# InitializePrintMonitor2 and nothing else (its allocation operators stay
# its own), it has no unique symbols that would keep it from unloading, and
# neither it nor the platform library reaches thread-local storage through
# the general-dynamic model, whose every access is a call into the dynamic
# linker.
# Usage: library_form_test.sh SHIM PLATFORM
set -euo pipefail
shim="$1"
platform="$2"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

exports="$(readelf --dyn-syms -W "$shim" | awk 'NR > 3 && $7 != "UND" && $5 != "LOCAL" && $6 == "DEFAULT" {print $8}' | sort -u)"
[ "$exports" = "InitializePrintMonitor2" ] || fail "the shim exports: $(echo $exports)"

# Each table is read whole into a variable first: with pipefail, grep -q
# leaving early would fail the reader and hide a match.
symbols="$(readelf --dyn-syms -W "$shim")"
if awk '{print $5}' <<<"$symbols" | grep -qx UNIQUE; then
  fail "the shim has unique symbols"
fi

for library in "$shim" "$platform"; do
  # General- and local-dynamic accesses need the module's TLS index:
  # DTPMOD64 relocations. Initial-exec needs only TPOFF64 and marks the
  # module STATIC_TLS.
  relocations="$(readelf -rW "$library")"
  dynamic="$(readelf -d "$library")"
  if grep -q 'R_X86_64_DTPMOD64' <<<"$relocations"; then
    fail "$(basename "$library") reaches thread-local storage through the general-dynamic model"
  fi
  if grep -q 'R_X86_64_TPOFF64' <<<"$relocations" && ! grep -q STATIC_TLS <<<"$dynamic"; then
    fail "$(basename "$library") has initial-exec accesses but is not marked STATIC_TLS"
  fi
done

[ "$failed" = 0 ] && echo "ok"
exit "$failed"
