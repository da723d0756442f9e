#!/usr/bin/env bash
# The unit's ExecStart run as systemd would run it, from the package's own
# files: in a private mount namespace the unpacked package lies over /usr
# and /etc (read-only, as ProtectSystem= leaves them), the account comes
# from the package's sysusers.d file (systemd-sysusers on a copy of the
# account files), /run and /var/lib are fresh and hold the unit's
# RuntimeDirectory= and StateDirectory= made with the unit's owner and
# modes, and the program starts as User=:Group= with the unit's UMask=,
# no new privileges, no capabilities and the environment systemd gives a
# service (a notification socket, JOURNAL_STREAM naming its standard
# error). Then: READY=1 from the service's own pid, the socket 0660
# portshim:lp in the runtime directory, the state directory owned by the
# account and closed to others with the packaged monitor running from it,
# lp may connect and nobody may not, a port made by `ctl addport` below the
# state directory, log lines with syslog priorities, RELOADING=1/READY=1
# around SIGHUP, and STOPPING=1 and status 0 at SIGTERM.
#
#   unit_exec_test.sh DEB NOTIFY_LISTENER
# Exit 77 (skipped) when not root or without mount namespaces.
set -euo pipefail
fail() { echo "unit exec test: $*" >&2; exit 1; }
skip() { echo "unit exec test: skipped: $*"; exit 77; }

if [ "${1:-}" != --inside ]; then
  deb="$1"
  listener="$2"
  [ "$(id -u)" -eq 0 ] || skip "it needs root (an account, a mount namespace)"
  [ -f "$deb" ] || fail "no package at $deb"
  work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-unit-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  chmod 0755 "$work"
  dpkg-deb -x "$deb" "$work/root"
  # The account as the package's sysusers.d file makes it, on copies of
  # the machine's account files.
  mkdir -p "$work/accounts/etc"
  cp -p /etc/passwd /etc/group /etc/shadow /etc/gshadow "$work/accounts/etc/"
  systemd-sysusers --root="$work/accounts" "$work/root/usr/lib/sysusers.d/portshim.conf" ||
    fail "systemd-sysusers could not make the package's account"
  unshare --mount --propagation private bash "$0" --inside "$work" "$listener"
  exit $?
fi

work="$2"
listener="$3"
root="$work/root"
unit="$root/usr/lib/systemd/system/portshim.service"
[ -f "$unit" ] || fail "the package has no unit"
# The value of a [Service] key; the last one set wins, as in systemd.
key() { sed -n "s/^$1=//p" "$unit" | tail -1; }
[ "$(key Type)" = notify ] || fail "Type=$(key Type), not notify"
user="$(key User)"
group="$(key Group)"
umask_value="$(key UMask)"
exec_start="$(key ExecStart)"
[ -n "$user" ] && [ -n "$group" ] && [ -n "$exec_start" ] && [ -n "$umask_value" ] ||
  fail "the unit lacks User=, Group=, UMask= or ExecStart="
[ "$user" = portshim ] && [ "$group" = lp ] || fail "the unit runs as $user:$group, not portshim:lp"
[ "$(key NoNewPrivileges)" = yes ] || fail "NoNewPrivileges is not yes"

# The package over the system, read-only; the account files on top of /etc.
mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr || skip "the overlay mount was refused"
mount -t overlay overlay -o "lowerdir=$work/accounts/etc:$root/etc:/etc" /etc
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/lib
getent passwd "$user" >/dev/null || fail "no account $user after systemd-sysusers"
[ "$(id -gn "$user")" = "$group" ] || fail "the account's group is $(id -gn "$user"), not $group"

# The unit's directories, made as systemd makes them.
directory() {  # directory PARENT NAME-KEY MODE-KEY
  local name mode
  name="$(key "$2")"
  mode="$(key "$3")"
  [ -n "$name" ] || fail "the unit has no $2="
  install -d -o "$user" -g "$group" -m "${mode:-0755}" "$1/$name"
  echo "$1/$name"
}
runtime="$(directory /run RuntimeDirectory RuntimeDirectoryMode)"
state="$(directory /var/lib StateDirectory StateDirectoryMode)"
config="/etc/$(key ConfigurationDirectory)"
[ -f "$config/portshim.conf" ] || fail "the package's configuration is not in $config"

notify="/run/portshim-test-notify"
events="$work/notify.log"
log="$work/serve.log"
: >"$log"
"$listener" "$notify" "$events" </dev/null >"$work/listener.err" 2>&1 &
listener_pid=$!
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill -KILL "$service_pid" 2>/dev/null
  kill -TERM "$listener_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

# Waits (up to a generous bound, for sanitizer builds on a loaded machine)
# for a condition, checking every tenth of a second.
wait_for() {
  local what="$1"
  shift
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  fail "waited a minute for $what"
}
wait_for "the notification listener" grep -q '^listening$' "$events"

# systemd's environment for a service: no inherited variable.
read -r -a command <<<"$exec_start"
journal="$(stat -c '%d:%i' "$log")"
(
  umask "$umask_value"
  exec setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
    --bounding-set=-all --inh-caps=-all \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
      USER="$user" LOGNAME="$user" HOME="$(getent passwd "$user" | cut -d: -f6)" \
      SHELL="$(getent passwd "$user" | cut -d: -f7)" \
      INVOCATION_ID="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" \
      NOTIFY_SOCKET="$notify" JOURNAL_STREAM="$journal" \
      RUNTIME_DIRECTORY="$runtime" STATE_DIRECTORY="$state" CONFIGURATION_DIRECTORY="$config" \
      "${command[@]}"
) </dev/null >>"$log" 2>&1 &
service_pid=$!

ready_from_service() { grep -q "^pid=$service_pid .*READY=1" "$events"; }
running() { kill -0 "$service_pid" 2>/dev/null; }
wait_for "READY=1 from the service (log: $(cat "$log"))" \
  bash -c "grep -q '^pid=$service_pid .*READY=1' '$events' || ! kill -0 $service_pid"
running || { cat "$log"; fail "the service ended at start"; }
ready_from_service || fail "READY=1 did not come from the service's pid $service_pid"

echo "== the socket and the directories"
socket="$runtime/spooler.sock"
[ -S "$socket" ] || fail "no socket at $socket"
[ "$(stat -c '%a %U %G' "$socket")" = "660 $user $group" ] ||
  fail "the socket is $(stat -c '%a %U %G' "$socket"), not 660 $user $group"
[ "$(stat -c '%a %U %G' "$runtime")" = "750 $user $group" ] ||
  fail "the runtime directory is now $(stat -c '%a %U %G' "$runtime")"
open="$(find "$state" -perm /022 ! -type l)"
[ -z "$open" ] || fail "writable by group or others in the state directory: $open"
foreign="$(find "$state" ! -user "$user")"
[ -z "$foreign" ] || fail "not owned by $user in the state directory: $foreign"
running_monitor="$(find "$state" -type f -name KVMONIMP.DLL | head -1)"
[ -n "$running_monitor" ] || fail "no running monitor file below $state: $(find "$state")"
cmp -s "$running_monitor" /usr/lib/portshim/KVMONIMP.DLL || fail "the running monitor is not the packaged one"

echo "== who may connect"
host=/usr/bin/spooler_host
"$host" ctl status >"$work/status.out" 2>&1 || { cat "$work/status.out"; fail "ctl status as root"; }
setpriv --reuid=lp --regid=lp --init-groups "$host" ctl ports >"$work/lp.out" 2>&1 ||
  { cat "$work/lp.out"; fail "lp (cupsd's backends) may not list the ports"; }
if setpriv --reuid=nobody --regid=nogroup --init-groups "$host" ctl ports >"$work/nobody.out" 2>&1; then
  fail "nobody reached the service's socket"
fi

echo "== a port in the state directory"
"$host" ctl addport Port1 >"$work/addport.out" 2>&1 || { cat "$work/addport.out"; fail "ctl addport Port1"; }
port_dir="$(find "$state" -type d -name Port1 | head -1)"
[ -n "$port_dir" ] || fail "no directory for Port1 below $state"
[ "$(stat -c %U "$port_dir")" = "$user" ] || fail "Port1's directory is owned by $(stat -c %U "$port_dir")"
case "$(stat -c %a "$port_dir")" in 700|750) ;; *) fail "Port1's directory is $(stat -c %a "$port_dir")" ;; esac

echo "== SIGHUP: RELOADING=1, then READY=1 again"
before="$(grep -c 'READY=1' "$events")"
kill -HUP "$service_pid"
wait_for "READY=1 after SIGHUP" bash -c "[ \$(grep -c 'READY=1' '$events') -gt $before ]"
grep -q "^pid=$service_pid .*RELOADING=1" "$events" || fail "no RELOADING=1 at SIGHUP"
running || fail "SIGHUP ended the service"

echo "== SIGTERM: STOPPING=1 and status 0"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
[ $status -eq 0 ] || { cat "$log"; fail "the service ended with status $status at SIGTERM"; }
grep -q 'STOPPING=1' "$events" || fail "no STOPPING=1 at SIGTERM"

echo "== the log: one line per event, each with its syslog priority"
[ -s "$log" ] || fail "the service logged nothing"
if grep -vqE '^<[0-7]>' "$log"; then
  grep -vnE '^<[0-7]>' "$log" | head -5 >&2
  fail "a log line without a syslog priority under JOURNAL_STREAM"
fi
echo "unit exec test: passed"
