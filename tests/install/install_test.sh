#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses only what was
# installed: the layout and relative RUNPATHs, the programs' --version, a
# monitor built outside the tree with find_package(PortShim) and another
# with pkg-config, each loaded through the installed host and shim, and the
# example script run by the installed host.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
version="$(sed -n 's/^#define PORTSHIM_VERSION_STRING "\(.*\)"/\1/p' "$build/generated/portshim_version.h")"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "install test: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

step "layout"
for file in bin/spooler_host bin/report_reader lib/libplatform.so lib/libplatform.so.1 \
            "lib/libplatform.so.$version" lib/portshim/libportshim.so lib/portshim/KVMONIMP.DLL \
            lib/portshim/upgrade/KVMONIMP.DLL include/portshim/platform/spooler.h \
            include/portshim/platform/win_types.h include/portshim/portshim_version.h \
            lib/cmake/PortShim/PortShimConfig.cmake lib/cmake/PortShim/VersionResource.cmake \
            lib/pkgconfig/portshim.pc share/doc/PortShim/README.md share/doc/PortShim/CHANGELOG.md \
            share/doc/PortShim/examples/print_job.txt; do
  [ -e "$prefix/$file" ] || fail "$file was not installed"
done
# The CUPS backend, when the build has one, where PORTSHIM_CUPS_BACKEND_DIR says.
backend_dir="$(sed -n 's/^PORTSHIM_CUPS_BACKEND_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
case "$backend_dir" in /*) ;; *) backend_dir="$prefix/$backend_dir" ;; esac
if [ -f "$build/bin/cups/portshim" ]; then
  [ -x "$backend_dir/portshim" ] || fail "the CUPS backend was not installed in $backend_dir"
fi
readelf -d "$prefix/lib/libplatform.so.1" | grep -q 'SONAME.*\[libplatform\.so\.1\]' || fail "no SONAME libplatform.so.1"

step "every installed program and library finds its libraries relative to itself"
backend=""
[ -x "$backend_dir/portshim" ] && backend="${backend_dir#"$prefix"/}/portshim"
for file in bin/spooler_host bin/report_reader lib/libplatform.so.1 lib/portshim/libportshim.so \
            lib/portshim/KVMONIMP.DLL lib/portshim/upgrade/KVMONIMP.DLL $backend; do
  runpath="$(readelf -d "$prefix/$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
  case "$runpath" in
    '$ORIGIN'*) ;;
    *) fail "$file has RUNPATH '$runpath', not one relative to \$ORIGIN" ;;
  esac
  case "$runpath" in *"$build"*) fail "$file's RUNPATH names the build tree" ;; esac
done
used="$(ldd "$prefix/bin/spooler_host" | awk '$1 == "libplatform.so.1" { print $3 }')"
[ "$used" -ef "$prefix/lib/libplatform.so.1" ] ||
  fail "the installed host uses the platform library at '$used', not the installed one"

step "--version"
[ "$("$prefix/bin/spooler_host" --version)" = "spooler_host $version" ] || fail "spooler_host --version"
[ "$("$prefix/bin/report_reader" --version)" = "report_reader $version" ] || fail "report_reader --version"
if [ -x "$backend_dir/portshim" ]; then
  [ "$("$backend_dir/portshim" --version)" = "portshim $version" ] || fail "the backend's --version"
fi

export PLATFORM_REGISTRY_DIR="$work/registry"
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
host="$prefix/bin/spooler_host"

step "a monitor built outside the tree with find_package(PortShim)"
cmake -S "$source/tests/install/author_monitor" -B "$work/author" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/author.log" 2>&1 || { cat "$work/author.log"; fail "configuring the author's monitor"; }
cmake --build "$work/author" >>"$work/author.log" 2>&1 || { cat "$work/author.log"; fail "building it"; }
cp "$work/author/AUTHORMON.DLL" "$prefix/lib/portshim/AUTHORMON.DLL"

# PM names it without a directory: only the installed monitor directory has it.
key='HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Author Monitor'
"$host" reg set "$key" PM sz AUTHORMON.DLL >/dev/null
printf 'xcvopen a - admin\nxcvdata a Greeting\nexpect success\n' >"$work/greet.txt"
"$host" --monitor "Author Monitor" --script "$work/greet.txt" >"$work/greet.out" 2>&1 ||
  { cat "$work/greet.out"; fail "the installed host could not drive the author's monitor"; }
grep -q "^loaded $prefix/lib/portshim/libportshim.so$" "$work/greet.out" || fail "the host did not load the installed shim"
grep -q "output text \"hello from an author monitor, built against $version\"" "$work/greet.out" ||
  { cat "$work/greet.out"; fail "no answer from the author's monitor"; }

step "its version resource: the installed shim replaces the sample monitor 1.0 with it"
printf 'xcvopen a - admin\nupgrade a %s\nexpect success\nxcvopen b - admin\nxcvdata b Greeting\n' \
  "$work/author/AUTHORMON.DLL" >"$work/replace.txt"
"$host" --workdir "$work/replaced" --script "$work/replace.txt" >"$work/replace.out" 2>&1 ||
  { cat "$work/replace.out"; fail "the replacement failed"; }
grep -q ": replaced: 1.0.0.0 -> 2.3.4.5 (result" "$work/replace.out" || { cat "$work/replace.out"; fail "not replaced by 2.3.4.5"; }
grep -q 'output text "hello from an author monitor' "$work/replace.out" || fail "the replacement does not answer"

step "a monitor built with pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion portshim)" = "$version" ] || fail "pkg-config --modversion portshim"
[ "$(pkg-config --variable=monitordir portshim)" -ef "$prefix/lib/portshim" ] || fail "pkg-config monitordir"
# shellcheck disable=SC2046
g++ -std=c++20 -shared -fPIC -fvisibility=hidden -Wl,--no-undefined \
  -o "$prefix/lib/portshim/PKGMON.DLL" "$source/tests/install/author_monitor/author_monitor.cpp" \
  $(pkg-config --cflags --libs portshim) || fail "building against pkg-config portshim"
"$host" reg set "$key" PM sz PKGMON.DLL >/dev/null
"$host" --monitor "Author Monitor" --script "$work/greet.txt" >"$work/pkg.out" 2>&1 ||
  { cat "$work/pkg.out"; fail "the installed host could not drive the pkg-config monitor"; }

step "the example script through the installed host"
"$host" --workdir "$work/example" --script "$prefix/share/doc/PortShim/examples/print_job.txt" \
  >"$work/example.out" 2>&1 || { cat "$work/example.out"; fail "the example failed"; }
grep -q "/lib/portshim/upgrade/KVMONIMP.DLL: replaced: 1.0.0.0 -> 1.1.0.0" "$work/example.out" ||
  { cat "$work/example.out"; fail "the example did not replace the monitor"; }
echo "install test: passed"
