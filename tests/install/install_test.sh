#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses only what was
# installed: the layout and relative RUNPATHs, the files that name the
# prefix (the unit, the init script), the programs' --version, the
# README's two ways of building an outside monitor (its CMake project and
# its pkg-config command, taken from README.md as printed there), each
# monitor loaded through the installed host and shim, and the example
# script run by the installed host.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
version="$(sed -n 's/^#define PORTSHIM_VERSION_STRING "\(.*\)"/\1/p' "$build/generated/portshim_version.h")"
major="${version%%.*}"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "install test: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

step "layout"
platform="lib/libportshim-platform.so"
for file in bin/spooler_host bin/report_reader "$platform" "$platform.$major" "$platform.$version" \
            lib/portshim/libportshim.so lib/portshim/KVMONIMP.DLL lib/portshim/upgrade/KVMONIMP.DLL \
            include/portshim/platform/spooler.h include/portshim/platform/win_types.h \
            include/portshim/platform/errors.h include/portshim/portshim_version.h \
            lib/cmake/PortShim/PortShimConfig.cmake lib/cmake/PortShim/VersionResource.cmake \
            lib/pkgconfig/portshim.pc lib/systemd/system/portshim.service \
            lib/sysusers.d/portshim.conf lib/tmpfiles.d/portshim.conf \
            share/man/man1/spooler_host.1 share/man/man1/report_reader.1 share/man/man8/portshim.8 \
            share/doc/portshim/README.md share/doc/portshim/CHANGELOG.md share/doc/portshim/copyright \
            share/doc/portshim/examples/print_job.txt etc/portshim/portshim.conf etc/init.d/portshim; do
  [ -e "$prefix/$file" ] || fail "$file was not installed"
done
# The layer's private headers stay in the tree: their functions are not
# exported.
for private in kernel_object.h process_maps.h; do
  [ ! -e "$prefix/include/portshim/platform/$private" ] || fail "the private header $private was installed"
done
# The CUPS backend where PORTSHIM_CUPS_BACKEND_DIR says.
backend_dir="$(sed -n 's/^PORTSHIM_CUPS_BACKEND_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
case "$backend_dir" in /*) ;; *) backend_dir="$prefix/$backend_dir" ;; esac
[ -x "$backend_dir/portshim" ] || fail "the CUPS backend was not installed in $backend_dir"
readelf -d "$prefix/$platform.$major" | grep -q "SONAME.*\[libportshim-platform\.so\.$major\]" ||
  fail "no SONAME libportshim-platform.so.$major"

step "the unit and the init script run the installed program"
grep -qx "ExecStart=$prefix/bin/spooler_host serve" "$prefix/lib/systemd/system/portshim.service" ||
  fail "the unit's ExecStart does not name $prefix/bin/spooler_host: $(grep ExecStart "$prefix/lib/systemd/system/portshim.service")"
grep -qx "DAEMON=$prefix/bin/spooler_host" "$prefix/etc/init.d/portshim" || fail "the init script's program"
grep -q '@' "$prefix/lib/systemd/system/portshim.service" "$prefix/etc/init.d/portshim" &&
  fail "a placeholder was left in the unit or the init script"

step "every installed program and library finds its libraries relative to itself"
backend="${backend_dir#"$prefix"/}/portshim"
for file in bin/spooler_host "$platform.$major" lib/portshim/libportshim.so \
            lib/portshim/KVMONIMP.DLL lib/portshim/upgrade/KVMONIMP.DLL; do
  runpath="$(readelf -d "$prefix/$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
  case "$runpath" in
    '$ORIGIN'*) ;;
    *) fail "$file has RUNPATH '$runpath', not one relative to \$ORIGIN" ;;
  esac
  case "$runpath" in *"$build"*) fail "$file's RUNPATH names the build tree" ;; esac
done
for file in bin/spooler_host lib/portshim/libportshim.so lib/portshim/KVMONIMP.DLL \
            lib/portshim/upgrade/KVMONIMP.DLL "$backend"; do
  used="$(ldd "$prefix/$file" | awk -v lib="libportshim-platform.so.$major" '$1 == lib { print $3 }')"
  [ -z "$used" ] || [ "$used" -ef "$prefix/$platform.$major" ] ||
    fail "the installed $file uses the platform library at '$used', not the installed one"
done

step "--version"
[ "$("$prefix/bin/spooler_host" --version)" = "spooler_host $version" ] || fail "spooler_host --version"
[ "$("$prefix/bin/report_reader" --version)" = "report_reader $version" ] || fail "report_reader --version"
[ "$("$backend_dir/portshim" --version)" = "portshim $version" ] || fail "the backend's --version"

export PLATFORM_REGISTRY_DIR="$work/registry"
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
host="$prefix/bin/spooler_host"

# The README's fenced block with the given info string (cmake, sh) whose
# text holds `word`, in the section "## Installing", exactly as printed.
readme_block() {
  awk -v kind="$1" -v word="$2" '
    /^## / { section = ($0 == "## Installing") }
    section && !inblock && $0 == "```" kind { inblock = 1; text = ""; next }
    inblock && /^```/ { inblock = 0; if (index(text, word)) { printf "%s", text; exit } next }
    inblock { text = text $0 "\n" }
  ' "$source/README.md"
}

step "the README's CMake project for an outside monitor, against the installed package"
mkdir -p "$work/author"
readme_block cmake find_package >"$work/author/CMakeLists.txt"
[ -s "$work/author/CMakeLists.txt" ] || fail "README.md has no cmake block with find_package under Installing"
grep -q 'CMAKE_CXX_STANDARD\|-std=' "$work/author/CMakeLists.txt" &&
  fail "the README's project sets the language standard itself; the package must carry it"
cp "$source/tests/install/author_monitor/author_monitor.cpp" "$work/author/my_monitor.cpp"
cmake -S "$work/author" -B "$work/author/build" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/author.log" 2>&1 || { cat "$work/author.log"; fail "configuring the README's project"; }
cmake --build "$work/author/build" >>"$work/author.log" 2>&1 || { cat "$work/author.log"; fail "building it"; }
built="$(find "$work/author/build" -maxdepth 1 -type f -name 'MYMON.DLL')"
[ -n "$built" ] || { ls "$work/author/build"; fail "the README's project built no MYMON.DLL"; }
cp "$built" "$prefix/lib/portshim/MYMON.DLL"

# PM names it without a directory: only the installed monitor directory has it.
key='HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Author Monitor'
"$host" reg set "$key" PM sz MYMON.DLL >/dev/null
printf 'xcvopen a - admin\nxcvdata a Greeting\nexpect success\n' >"$work/greet.txt"
"$host" --monitor "Author Monitor" --script "$work/greet.txt" >"$work/greet.out" 2>&1 ||
  { cat "$work/greet.out"; fail "the installed host could not drive the README's monitor"; }
grep -q "^loaded $prefix/lib/portshim/libportshim.so$" "$work/greet.out" || fail "the host did not load the installed shim"
grep -q "output text \"hello from an author monitor, built against $version\"" "$work/greet.out" ||
  { cat "$work/greet.out"; fail "no answer from the README's monitor"; }

step "its version resource: the installed shim replaces the sample monitor 1.0 with it"
printf 'xcvopen a - admin\nupgrade a %s\nexpect success\nxcvopen b - admin\nxcvdata b Greeting\n' \
  "$built" >"$work/replace.txt"
"$host" --workdir "$work/replaced" --script "$work/replace.txt" >"$work/replace.out" 2>&1 ||
  { cat "$work/replace.out"; fail "the replacement failed"; }
grep -q ": replaced: 1.0.0.0 -> 2.0.0.0 (result" "$work/replace.out" || { cat "$work/replace.out"; fail "not replaced by 2.0.0.0"; }
grep -q 'output text "hello from an author monitor' "$work/replace.out" || fail "the replacement does not answer"

step "the README's pkg-config command, against the installed package"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion portshim)" = "$version" ] || fail "pkg-config --modversion portshim"
[ "$(pkg-config --variable=monitordir portshim)" -ef "$prefix/lib/portshim" ] || fail "pkg-config monitordir"
pkg-config --cflags portshim | grep -q -- '-std=c++20' || fail "pkg-config's Cflags lack -std=c++20"
command="$(readme_block sh pkg-config)"
[ -n "$command" ] || fail "README.md has no sh block with pkg-config under Installing"
case "$command" in *-std=*) fail "the README's command sets the language standard itself" ;; esac
mkdir -p "$work/pkg"
cp "$source/tests/install/author_monitor/author_monitor.cpp" "$work/pkg/my_monitor.cpp"
(cd "$work/pkg" && bash -euo pipefail -c "$command") >"$work/pkg.log" 2>&1 ||
  { cat "$work/pkg.log"; fail "the README's pkg-config command failed: $command"; }
[ -f "$work/pkg/MYMON.DLL" ] || fail "the README's pkg-config command made no MYMON.DLL"
cp "$work/pkg/MYMON.DLL" "$prefix/lib/portshim/MYMON.DLL"
"$host" --monitor "Author Monitor" --script "$work/greet.txt" >"$work/pkg.out" 2>&1 ||
  { cat "$work/pkg.out"; fail "the installed host could not drive the pkg-config monitor"; }
grep -q 'output text "hello from an author monitor' "$work/pkg.out" || fail "no answer from the pkg-config monitor"

step "the example script through the installed host"
"$host" --workdir "$work/example" --script "$prefix/share/doc/portshim/examples/print_job.txt" \
  >"$work/example.out" 2>&1 || { cat "$work/example.out"; fail "the example failed"; }
grep -q "/lib/portshim/upgrade/KVMONIMP.DLL: replaced: 1.0.0.0 -> 1.1.0.0" "$work/example.out" ||
  { cat "$work/example.out"; fail "the example did not replace the monitor"; }
echo "install test: passed"
