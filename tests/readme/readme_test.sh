#!/usr/bin/env bash
# Runs every command of a README top to bottom, in one shell, in a sandbox,
# so that the README cannot drift from what works:
#   readme_test.sh MARKDOWN SOURCE_DIR BUILD_DIR
# Commands are the lines of indented blocks (four spaces, after a blank
# line); a block after a "<!-- readme-test: skip (why) -->" line is left out,
# every block from a "<!-- readme-test: skip-section (why) -->" line to the
# next heading too (commands that need root or a system service), and
# fenced blocks are text. The sandbox is a temporary directory with
# `build` (the build tree) and `examples` beside it; HOME points into it, so
# the default registry store is the sandbox's own, and every "/tmp/" of a
# command is moved into it. Afterwards the default store must hold no PM
# value: no example may leave one there.
set -euo pipefail
markdown="$1"
source="$2"
build="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-readme-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
ln -s "$build" "$work/build"
ln -s "$source/examples" "$work/examples"
ln -s "$source/scripts" "$work/scripts"

commands="$work/commands.txt"
awk '
  /^```/ { fence = !fence; blank = 0; inblock = 0; next }
  fence { next }
  /^#/ { section = 0 }
  /<!-- readme-test: skip-section/ { section = 1; blank = 0; inblock = 0; next }
  /<!-- readme-test: skip/ { skip = 1; blank = 0; inblock = 0; next }
  /^    / && (blank || inblock) {
    if (!inblock) { inblock = 1; skipping = skip || section; skip = 0 }
    if (!skipping) print substr($0, 5)
    next
  }
  /^[[:space:]]*$/ { blank = 1; next }
  { blank = 0; inblock = 0 }
' "$markdown" >"$commands"
[ -s "$commands" ] || { echo "readme test: no commands found in $markdown" >&2; exit 1; }

script="$work/run.sh"
{
  echo 'set -euo pipefail'
  echo "cd '$work'"
  while IFS= read -r line; do
    line="${line//\/tmp\//$work/tmp/}"
    printf 'printf "%%s\\n" %q\n' "+ $line"
    printf '%s\n' "$line"
  done <"$commands"
} >"$script"

echo "readme test: $(wc -l <"$commands") commands from $markdown"
# A host run with --leave-open leaks on purpose: a sanitizer build's leak
# checker must not turn that into a failure.
if ! env -u PLATFORM_REGISTRY_DIR -u PLATFORM_DEBUG_SINK HOME="$work/home" TMPDIR="$work/tmp" \
     ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" bash "$script"; then
  echo "readme test: a command of $markdown failed (the last one shown above)" >&2
  exit 1
fi

store="$work/home/.local/state/portshim-registry/HKLM.reg"
if [ -f "$store" ] && grep -q '^"PM"=' "$store"; then
  echo "readme test: an example left a PM value in the default store:" >&2
  grep -n '^"PM"=' "$store" >&2
  exit 1
fi
echo "readme test: every command of $markdown ran"
