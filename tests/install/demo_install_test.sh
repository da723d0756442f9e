#!/usr/bin/env bash
# A build of the demo preset's configuration (tests and benchmarks off)
# that builds only the target demo, as `bash scripts/demo.sh` does, installs
# completely: every file an install of the full build has, nothing missing,
# and the install ends without an error.
#
#   demo_install_test.sh SOURCE_DIR FULL_BUILD_DIR
set -euo pipefail
source="$1"
full="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-demo-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "demo install test: $*" >&2; exit 1; }
jobs="$(nproc)"
[ "$jobs" -le 8 ] || jobs=8

cmake -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DPORTSHIM_BENCH=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$work/build" -j "$jobs" --target demo >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; fail "building the target demo failed"; }
cmake --install "$work/build" --prefix "$work/demo" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "the install of a demo build failed"; }
cmake --install "$full" --prefix "$work/full" >"$work/full.log" 2>&1 ||
  { cat "$work/full.log"; fail "the install of the full build failed"; }

(cd "$work/demo" && find . ! -type d | sort) >"$work/demo.files"
(cd "$work/full" && find . ! -type d | sort) >"$work/full.files"
if ! diff -u "$work/full.files" "$work/demo.files"; then
  fail "a demo build installs other files than a full build (- only in the full build's install)"
fi
"$work/demo/bin/spooler_host" --version >/dev/null || fail "the demo build's installed host does not run"
echo "demo install test: $(wc -l <"$work/demo.files") files, as a full build installs"
