#!/usr/bin/env bash
# The Debian package as dpkg sees it, without installing it:
#   - its file name is CPack's Debian default, portshim_<version>_<arch>.deb;
#   - `dpkg-deb -c`: every file the layout promises, each owned by root,
#     with its mode (directories, programs and libraries 0755, the backend
#     0755 as cupsd wants it, other files 0644), nothing writable by group
#     or others, nothing outside /usr, /etc/portshim and /etc/init.d, and
#     exactly the tree `cmake --install --prefix /usr` makes;
#   - `dpkg-deb -I`: the control fields (name, version, architecture,
#     computed dependencies, maintainer, description), the configuration
#     files, executable maintainer scripts that parse, the shlibs entry and
#     the loader cache's trigger;
#   - the unpacked files: the unit and the init script run /usr/bin's
#     program, every installed ELF file finds the platform library below
#     the package's own /usr/lib, and the copyright file carries LICENSE.
#
#   contents_test.sh DEB_DIR BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
deb_dir="$1"
build="$2"
source="$3"
version="$4"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-contents-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "package contents test: $*" >&2; exit 1; }
step() { echo "== $*"; }

arch="$(dpkg --print-architecture)"
deb="$deb_dir/portshim_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb (found: $(ls "$deb_dir"))"

step "dpkg-deb -c: owners, modes, layout"
dpkg-deb -c "$deb" >"$work/listing"
# "<mode> <owner> <path>" for each entry, the path without its leading "./".
awk '{ path = $6; sub(/^\.\//, "", path); sub(/\/$/, "", path); if (path != "") print $1, $2, path }' \
  "$work/listing" >"$work/entries"
while read -r mode owner path; do
  [ "$owner" = root/root ] || fail "$path is owned by $owner"
  case "$path" in
    usr|usr/*|etc|etc/portshim|etc/portshim/*|etc/init.d|etc/init.d/*) ;;
    *) fail "$path lies outside /usr, /etc/portshim and /etc/init.d" ;;
  esac
  case "$path" in usr/local*) fail "$path: the package is not installed with the prefix /usr" ;; esac
  case "$mode" in
    l*) continue ;;
    d*) want=drwxr-xr-x ;;
    *)
      case "$path" in
        usr/bin/*|usr/lib/cups/backend/*|etc/init.d/*|usr/lib/portshim/*.so|usr/lib/portshim/*.DLL| \
        usr/lib/portshim/upgrade/*.DLL|usr/lib/libportshim-platform.so.*) want=-rwxr-xr-x ;;
        *) want=-rw-r--r-- ;;
      esac
      ;;
  esac
  [ "$mode" = "$want" ] || fail "$path is $mode, not $want"
done <"$work/entries"
for path in usr/bin/spooler_host usr/bin/report_reader usr/lib/cups/backend/portshim \
            "usr/lib/libportshim-platform.so.$version" usr/lib/libportshim-platform.so.1 \
            usr/lib/portshim/libportshim.so usr/lib/portshim/KVMONIMP.DLL \
            usr/lib/portshim/upgrade/KVMONIMP.DLL usr/include/portshim/platform/spooler.h \
            usr/include/portshim/portshim_version.h usr/lib/cmake/PortShim/PortShimConfig.cmake \
            usr/lib/pkgconfig/portshim.pc usr/lib/systemd/system/portshim.service \
            usr/lib/sysusers.d/portshim.conf usr/lib/tmpfiles.d/portshim.conf \
            usr/share/man/man1/spooler_host.1 usr/share/man/man1/report_reader.1 \
            usr/share/man/man8/portshim.8 usr/share/doc/portshim/copyright \
            usr/share/doc/portshim/CHANGELOG.md usr/share/doc/portshim/README.md \
            etc/portshim/portshim.conf etc/init.d/portshim; do
  grep -q " $path\$" "$work/entries" || fail "the package lacks /$path"
done

step "the same tree as cmake --install --prefix /usr"
DESTDIR="$work/staged" cmake --install "$build" --prefix /usr >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install --prefix /usr failed"; }
(cd "$work/staged" && find . -mindepth 1 | sed 's|^\./||' | sort) >"$work/installed"
awk '{ print $3 }' "$work/entries" | sort >"$work/packaged"
diff -u "$work/installed" "$work/packaged" ||
  fail "the package's tree differs from cmake --install --prefix /usr (+ only in the package)"

step "dpkg-deb -I: control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = portshim ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends="$(field Depends)"
# Computed from the programs' libraries, each with a version bound.
for library in libc6 libcups2 libdw1 libedit2 libstdc++6; do
  grep -Eq "(^|, )${library//+/\\+} \(>= [^)]+\)" <<<"$depends" || fail "Depends lacks $library with a version: $depends"
done
grep -Eq '(^|, )procps(,|$| )' <<<"$depends" || fail "Depends lacks procps (the unit's /bin/kill): $depends"
dpkg-deb -e "$deb" "$work/control"
[ "$(sort "$work/control/conffiles")" = "$(printf '/etc/init.d/portshim\n/etc/portshim/portshim.conf')" ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not 0755"
  sh -n "$work/control/$script" || fail "$script does not parse"
  cmp -s "$work/control/$script" "$source/packaging/$script" || fail "$script is not packaging/$script"
done
grep -qx "libportshim-platform 1 portshim (>= $version)" "$work/control/shlibs" ||
  fail "shlibs: $(cat "$work/control/shlibs")"
grep -qx "activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger"

step "the unpacked files"
dpkg-deb -x "$deb" "$work/root"
grep -qx 'ExecStart=/usr/bin/spooler_host serve' "$work/root/usr/lib/systemd/system/portshim.service" ||
  fail "the unit's ExecStart: $(grep ExecStart "$work/root/usr/lib/systemd/system/portshim.service")"
grep -qx 'DAEMON=/usr/bin/spooler_host' "$work/root/etc/init.d/portshim" || fail "the init script's program"
sh -n "$work/root/etc/init.d/portshim" || fail "the init script does not parse"
for file in usr/bin/spooler_host usr/lib/portshim/libportshim.so usr/lib/portshim/KVMONIMP.DLL \
            usr/lib/portshim/upgrade/KVMONIMP.DLL; do
  used="$(ldd "$work/root/$file" | awk '$1 == "libportshim-platform.so.1" { print $3 }')"
  [ "$used" -ef "$work/root/usr/lib/libportshim-platform.so.1" ] ||
    fail "/$file finds the platform library at '$used', not in the package's /usr/lib"
done
copyright="$work/root/usr/share/doc/portshim/copyright"
head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in Debian's format"
grep -q '^Copyright: 2027 The PortShim developers$' "$copyright" || fail "the copyright file's holder"
grep -q '^License: Expat$' "$copyright" || fail "the copyright file's licence"
# The licence's text, one space in front of each line and " ." for a blank.
sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' >"$work/license"
diff -u "$source/LICENSE" "$work/license" || fail "the copyright file's text is not LICENSE"
echo "package contents test: passed ($(wc -l <"$work/entries") entries)"
