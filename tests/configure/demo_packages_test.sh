#!/usr/bin/env bash
# A configure with tests and benchmarks off needs only the demo's packages.
# As root, in a private mount namespace, every file of the packages that
# the groups test and package of scripts/packages.txt add (those no demo
# package depends on) is hidden by an overlay on /usr that whites them
# out. There a configure with BUILD_TESTING=OFF must pass, and one with
# BUILD_TESTING=ON must stop with one message naming one of the hidden
# packages, which shows that the hiding took.
#
#   demo_packages_test.sh SOURCE_DIR
# Exit 77 (skipped) when not root or when the kernel refuses the overlay.
set -euo pipefail
source="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-demo-packages-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "demo packages test: $*" >&2; exit 1; }
skip() { echo "demo packages test: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "it needs root for a mount namespace"
command -v unshare >/dev/null || skip "no unshare"

setup() { bash "$source/scripts/setup.sh" --list "$@"; }
demo="$(setup demo)"
# What the demo's packages need, installed or not: these stay visible.
needed="$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances $demo 2>/dev/null | sed -n 's/^\([a-z0-9][^ <>:]*\).*/\1/p' |
  sort -u)"
hidden=()
for package in $(setup test package | sort -u); do
  grep -qx "$package" <<<"$needed" && continue
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    fail "$package (scripts/packages.txt) is not installed; run: bash scripts/setup.sh demo test package"
  hidden+=("$package")
done
[ ${#hidden[@]} -gt 0 ] || fail "no package to hide"
echo "hiding: ${hidden[*]}"

# Whiteouts (character devices 0/0) in the overlay's upper directory hide
# the lower files of the same names. The packages' files below / outside
# /usr (/etc) are not read by a configure; those below /bin, /sbin, /lib
# are the same files as below /usr (merged /usr).
upper="$work/upper"
mkdir -p "$upper" "$work/overlay-work"
count=0
while IFS= read -r path; do
  case "$path" in
    /usr/*) relative="${path#/usr/}" ;;
    /bin/*|/sbin/*|/lib/*|/lib64/*) relative="${path#/}" ;;
    *) continue ;;
  esac
  [ -d "$path" ] && [ ! -L "$path" ] && continue
  [ -e "$path" ] || [ -L "$path" ] || continue
  mkdir -p "$upper/$(dirname "$relative")"
  [ -e "$upper/$relative" ] || mknod "$upper/$relative" c 0 0
  count=$((count + 1))
done < <(dpkg -L "${hidden[@]}" | sort -u)
echo "$count files hidden"

configure() {
  unshare --mount --propagation private bash -c '
    mount -t overlay overlay -o "lowerdir=/usr,upperdir=$1,workdir=$2" /usr || exit 77
    shift 2
    exec cmake "$@"' _ "$upper" "$work/overlay-work" -S "$source" "$@"
}

status=0
configure -B "$work/off" -DBUILD_TESTING=OFF -DPORTSHIM_BENCH=OFF >"$work/off.log" 2>&1 || status=$?
[ $status -ne 77 ] || skip "the overlay mount was refused"
[ $status -eq 0 ] || { cat "$work/off.log"; fail "configure with tests off failed with ${hidden[*]} hidden"; }

status=0
configure -B "$work/on" -DBUILD_TESTING=ON >"$work/on.log" 2>&1 || status=$?
[ $status -ne 0 ] || { cat "$work/on.log"; fail "configure with tests on passed: the packages were not hidden"; }
named=0
for package in "${hidden[@]}"; do
  tr '\n' ' ' <"$work/on.log" | tr -s ' ' | grep -q "Install the Debian package $package:" && named=1
done
[ $named -eq 1 ] || { cat "$work/on.log"; fail "configure with tests on failed without naming a hidden package"; }
echo "demo packages test: configure with tests off passed with ${hidden[*]} hidden"
