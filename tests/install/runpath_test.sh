#!/usr/bin/env bash
# Every ELF file of the build tree and of an install of it: no entry of a
# RUNPATH (or RPATH) is empty or relative, since the loader reads either
# against the current directory, so that a program run inside another
# user's directory would load that user's libraries. Each entry must be an
# $ORIGIN path or absolute.
#
#   runpath_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-runpath-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "runpath test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

# Prints "<file>\t<entries>" for every file of the tree with a RUNPATH or
# RPATH. readelf reads many files at once and names each one before its
# dynamic section; what is no ELF file it refuses on standard error (and
# so ends unsuccessfully). Object files and archives have no dynamic
# section and are left out.
runpaths() {
  find "$1" -type f ! -name '*.o' ! -name '*.a' ! -name '*.cmake' ! -name '*.txt' -print0 |
    { xargs -0 -r readelf -d 2>/dev/null || true; } |
    awk '/^File: / { file = substr($0, 7); next }
         /\((RUNPATH|RPATH)\)/ { match($0, /\[.*\]/); print file "\t" substr($0, RSTART + 1, RLENGTH - 2) }'
}

checked=0
for tree in "$build" "$work/prefix"; do
  runpaths "$tree" >"$work/runpaths"
  count="$(wc -l <"$work/runpaths")"
  [ "$count" -gt 0 ] || fail "no file with a RUNPATH in $tree: the scan found nothing"
  while IFS=$'\t' read -r file entries; do
    # The entries one a line; an empty entry is an empty line.
    while IFS= read -r entry; do
      case "$entry" in
        '$ORIGIN'|'$ORIGIN/'*|/*) ;;
        '') fail "$file has an empty entry in its RUNPATH '$entries'" ;;
        *) fail "$file has the relative entry '$entry' in its RUNPATH '$entries'" ;;
      esac
    done < <(printf '%s\n' "$entries" | tr ':' '\n')
  done <"$work/runpaths"
  echo "$tree: $count files with a RUNPATH, every entry an \$ORIGIN path or absolute"
  checked=$((checked + count))
done
# The programs and libraries that are installed were among them.
for file in bin/spooler_host lib/portshim/libportshim.so lib/portshim/KVMONIMP.DLL; do
  grep -q "^$work/prefix/$file"$'\t' <(runpaths "$work/prefix") || fail "$file was not read"
done
echo "runpath test: $checked files passed"
