#!/usr/bin/env bash
# The package's maintainer scripts, run for real without touching this
# machine: in a private mount namespace the unpacked package lies over /usr
# and /etc, /etc takes writes into a scratch layer, and /run and /var/lib
# are fresh. For each way postinst can make the account (systemd-sysusers;
# adduser where systemd's tools are missing; useradd where adduser is
# missing too, each hidden by an overlay whiteout), `postinst configure`
# must make the account portshim (group lp, home /var/lib/portshim, no
# login) and /var/lib/portshim and /run/portshim 0750 portshim:lp, link the
# init script and record the unit as enabled, and start nothing (systemd is
# not running here). A second `postinst configure` changes nothing. Then
# `postrm purge` removes the directories, the configuration, the links and
# the unit's enablement, and keeps the account.
#
#   maintainer_scripts_test.sh DEB
# Exit 77 (skipped) when not root or without mount namespaces.
set -euo pipefail
fail() { echo "maintainer scripts test: $*" >&2; exit 1; }
skip() { echo "maintainer scripts test: skipped: $*"; exit 77; }

if [ "${1:-}" != --inside ]; then
  deb="$1"
  [ "$(id -u)" -eq 0 ] || skip "it needs root for a mount namespace"
  [ ! -d /run/systemd/system ] || skip "systemd runs here; the scripts would reach the machine's systemd"
  work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-scripts-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  dpkg-deb -x "$deb" "$work/root"
  dpkg-deb -e "$deb" "$work/control"
  # way|programs hidden
  for row in "systemd-sysusers|" \
             "adduser|bin/systemd-sysusers bin/systemd-tmpfiles" \
             "useradd|bin/systemd-sysusers bin/systemd-tmpfiles sbin/adduser"; do
    echo "== the account by ${row%%|*}"
    case_dir="$work/${row%%|*}"
    mkdir -p "$case_dir/usr-upper" "$case_dir/usr-work" "$case_dir/etc-upper" "$case_dir/etc-work"
    for hidden in ${row#*|}; do
      [ -e "/usr/$hidden" ] || fail "/usr/$hidden is not on this machine"
      mkdir -p "$case_dir/usr-upper/$(dirname "$hidden")"
      mknod "$case_dir/usr-upper/$hidden" c 0 0
    done
    status=0
    unshare --mount --propagation private bash "$0" --inside "$work" "$case_dir" "${row%%|*}" || status=$?
    [ $status -eq 0 ] || exit $status
  done
  echo "maintainer scripts test: passed"
  exit 0
fi

work="$2"
case_dir="$3"
way="$4"
mount -t overlay overlay \
  -o "lowerdir=$work/root/usr:/usr,upperdir=$case_dir/usr-upper,workdir=$case_dir/usr-work" /usr ||
  skip "the overlay mount was refused"
mount -t overlay overlay \
  -o "lowerdir=$work/root/etc:/etc,upperdir=$case_dir/etc-upper,workdir=$case_dir/etc-work" /etc
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mkdir -p /var/lib/dpkg /var/lib/systemd
# The machine may have the account already (an earlier install keeps it);
# here it must be made.
for file in /etc/passwd /etc/shadow; do
  sed -i '/^portshim:/d' "$file"
done
! getent passwd portshim >/dev/null || fail "cannot remove the machine's account in the namespace"

case "$way" in
  systemd-sysusers) command -v systemd-sysusers >/dev/null || fail "no systemd-sysusers here" ;;
  adduser) ! command -v systemd-sysusers >/dev/null && command -v adduser >/dev/null ||
             fail "the overlay did not leave adduser alone" ;;
  useradd) ! command -v adduser >/dev/null || fail "the overlay did not hide adduser" ;;
esac

scripts="$work/control"
# A maintainer script as dpkg runs it: with the variables that tell the
# helpers (deb-systemd-helper) which package's script calls them.
run() {  # run SCRIPT ARGS... (output in $case_dir/SCRIPT-ARG1.out)
  local script="$1"
  shift
  DPKG_MAINTSCRIPT_PACKAGE=portshim DPKG_MAINTSCRIPT_NAME="$script" \
    DPKG_MAINTSCRIPT_ARCH="$(dpkg --print-architecture)" sh "$scripts/$script" "$@" \
    >"$case_dir/$script-$1.out" 2>&1 || { cat "$case_dir/$script-$1.out"; fail "$script $* failed"; }
}
run postinst configure

account="$(getent passwd portshim)" || { cat "$case_dir/postinst-configure.out"; fail "no account portshim"; }
IFS=: read -r _ _ uid gid _ home shell <<<"$account"
[ "$gid" = "$(getent group lp | cut -d: -f3)" ] || fail "the account's group is $gid, not lp's"
[ "$home" = /var/lib/portshim ] || fail "the account's home is $home"
case "$shell" in */nologin|/bin/false) ;; *) fail "the account may log in: $shell" ;; esac
[ "$uid" -lt 1000 ] || fail "the account is no system account: uid $uid"
for dir in /var/lib/portshim /run/portshim; do
  [ "$(stat -c '%a %U %G' "$dir" 2>/dev/null)" = "750 portshim lp" ] ||
    fail "$dir is '$(stat -c '%a %U %G' "$dir" 2>&1)', not 750 portshim lp"
done
ls /etc/rc2.d/S*portshim >/dev/null 2>&1 || fail "the init script is not linked for runlevel 2"
[ -L /etc/systemd/system/multi-user.target.wants/portshim.service ] ||
  { cat "$case_dir/postinst-configure.out"; fail "the unit is not enabled"; }
[ ! -e /run/portshim.pid ] && [ ! -S /run/portshim/spooler.sock ] || fail "postinst started the service"

# Configuring again (a reinstall) leaves the account and directories alone.
run postinst configure 1.2.0
[ "$(getent passwd portshim)" = "$account" ] || fail "the second postinst changed the account"
[ "$(getent passwd | grep -c '^portshim:')" = 1 ] || fail "two accounts portshim"

touch /var/lib/portshim/kept-until-purge
run prerm remove
run postrm remove
[ -e /var/lib/portshim/kept-until-purge ] || fail "a removal (not a purge) removed the state"
# dpkg removes the configuration files before postrm purge.
rm -f /etc/portshim/portshim.conf /etc/init.d/portshim
run postrm purge
for path in /var/lib/portshim /run/portshim /etc/portshim /etc/systemd/system/multi-user.target.wants/portshim.service; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after the purge"
done
! ls /etc/rc?.d/*portshim >/dev/null 2>&1 || fail "init script links are left after the purge"
getent passwd portshim >/dev/null || fail "the purge removed the account, which stays"
echo "account $account; directories 0750 portshim:lp; purged"
