#!/usr/bin/env bash
# scripts/setup.sh against stand-ins for dpkg-query, id and apt-get on PATH:
# as a user it prints the one apt-get line for what is missing and stops
# with status 1; as root it runs apt-get for exactly what is missing; with
# nothing missing it does nothing; a group it does not know is refused.
#   setup_test.sh SOURCE_DIR
set -euo pipefail
source="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-setup-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "setup test: $*" >&2; exit 1; }
mkdir -p "$work/bin"
# dpkg-query: every package is installed except those in $MISSING.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
for p in $MISSING; do [ "$p" = "$last" ] && exit 1; done
printf 'install ok installed'
STUB
printf '#!/bin/sh\necho "$FAKE_UID"\n' >"$work/bin/id"
printf '#!/bin/sh\necho "$*" >>"$APT_LOG"\n' >"$work/bin/apt-get"
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" APT_LOG="$work/apt.log"
setup() { bash "$source/scripts/setup.sh" "$@"; }

demo="$(setup --list demo | tr '\n' ' ')"
case " $demo" in *" cmake "*" libdw-dev "*) ;; *) fail "--list demo gave: $demo" ;; esac
[ "$(setup --list demo test ci | wc -l)" -gt "$(setup --list demo | wc -l)" ] || fail "--list of all groups"

status=0
MISSING="libdw-dev libgtest-dev" FAKE_UID=1000 setup demo test >"$work/out" 2>"$work/err" || status=$?
[ $status -eq 1 ] || fail "as a user with packages missing: status $status, not 1"
[ "$(grep -c 'apt-get' "$work/err")" -eq 1 ] || fail "not one apt-get line: $(cat "$work/err")"
grep -q 'sudo apt-get install --no-install-recommends libdw-dev libgtest-dev$' "$work/err" ||
  fail "the apt-get line does not name exactly the missing packages: $(cat "$work/err")"
[ ! -e "$APT_LOG" ] || fail "apt-get ran for a user"
[ ! -s "$work/out" ] || fail "set-up wrote to standard output"

MISSING="libedit-dev" FAKE_UID=0 setup demo >/dev/null 2>&1 || fail "as root: status $?"
grep -q '^install -y -q --no-install-recommends libedit-dev$' "$APT_LOG" ||
  fail "as root apt-get was not asked for exactly the missing package: $(cat "$APT_LOG")"
rm -f "$APT_LOG"

MISSING="" FAKE_UID=1000 setup demo test ci >/dev/null 2>&1 || fail "nothing missing: status $?"
[ ! -e "$APT_LOG" ] || fail "apt-get ran with nothing missing"

status=0
setup nosuchgroup >/dev/null 2>&1 || status=$?
[ $status -eq 2 ] || fail "an unknown group gave status $status, not 2"
echo "setup test: passed"
