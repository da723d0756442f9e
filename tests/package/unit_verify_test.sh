#!/usr/bin/env bash
# The package's unit passes `systemd-analyze verify` as it would be
# installed: in a private mount namespace the unpacked package lies over
# /usr, so that the programs the unit names exist where it names them. The
# man pages of Documentation= are checked by the man page test instead
# (the man command is not on every machine). A unit with a fault does fail:
# the same check of a copy with an unknown key must not pass.
#
#   unit_verify_test.sh DEB
# Exit 77 (skipped) when not root or without mount namespaces.
set -euo pipefail
deb="$1"
fail() { echo "unit verify test: $*" >&2; exit 1; }
skip() { echo "unit verify test: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "it needs root for a mount namespace"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-verify-XXXXXX")"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
unit=usr/lib/systemd/system/portshim.service

# What the service, the backend and the README rely on: each line a key
# and the value the unit must give it.
while read -r key value; do
  got="$(sed -n "s/^$key=//p" "$work/root/$unit" | tail -1)"
  [ "$got" = "$value" ] || fail "$key=$got in the unit, not $key=$value"
done <<'KEYS'
Type notify
User portshim
Group lp
ExecStart /usr/bin/spooler_host serve
ExecReload /bin/kill -HUP $MAINPID
Restart on-failure
RuntimeDirectory portshim
RuntimeDirectoryMode 0750
StateDirectory portshim
StateDirectoryMode 0750
ConfigurationDirectory portshim
NoNewPrivileges yes
ProtectSystem strict
ProtectHome yes
PrivateTmp yes
RestrictAddressFamilies AF_UNIX
WantedBy multi-user.target
KEYS
sed 's/^Restart=on-failure$/Restart=on-failure\nRestartEvery=1/' "$work/root/$unit" >"$work/broken.service"
grep -q RestartEvery "$work/broken.service" || fail "could not make the faulty copy"

status=0
unshare --mount --propagation private bash -c '
  mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr || exit 77
  echo "== systemd-analyze verify /$2"
  systemd-analyze verify --man=no "/$2" 2>&1 | tee "$3/verify.out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || exit 1
  # Warnings come on standard error with the unit'"'"'s name; none is allowed.
  if grep -q "portshim.service" "$3/verify.out"; then exit 1; fi
  echo "== the faulty copy"
  cp "$3/broken.service" "$3/portshim.service"
  if systemd-analyze verify --man=no "$3/portshim.service" >"$3/broken.out" 2>&1 &&
     ! grep -q "Unknown key" "$3/broken.out"; then
    exit 2
  fi
' _ "$work/root" "$unit" "$work" || status=$?
case $status in
  0) echo "unit verify test: passed" ;;
  77) skip "the overlay mount was refused" ;;
  2) fail "systemd-analyze passed a unit with an unknown key: the check cannot fail" ;;
  *) fail "systemd-analyze verify found faults in the unit" ;;
esac
