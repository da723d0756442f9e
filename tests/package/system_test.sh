#!/usr/bin/env bash
# The Debian package on this machine, as the README's "Printing from CUPS"
# has an administrator use it: installed with apt-get, the service started
# as the unit starts it (systemctl where systemd runs, else the package's
# init script, which runs it the unit's way), a port added, one job printed
# through the system's cupsd (started for the test when it was not
# running), then the queue removed and the package purged, after which
# nothing of it is left: dpkg knows no file of it, and neither the backend
# nor the service's directories, configuration, init script or log exist.
# The machine's cupsd is left as it was found, running or not.
#
# It changes the system (packages, /etc, /var), so it is no ctest test:
# .ci/run calls it, as root, after `cmake --build build --target package`.
#
#   system_test.sh BUILD_DIR
set -euo pipefail
build="$1"
fail() { echo "system test: $*" >&2; exit 1; }
step() { echo "== $*"; }
[ "$(id -u)" -eq 0 ] || fail "it installs a package: run it as root"

arch="$(dpkg --print-architecture)"
debs=("$build"/portshim_*_"$arch".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] ||
  fail "not one package in $build (${debs[*]}); make it with: cmake --build $build --target package"
deb="$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")"
if dpkg-query -W -f='${Status}' portshim 2>/dev/null | grep -q 'ok installed'; then
  fail "portshim is installed here already; the test installs and purges it, so it leaves this machine alone"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-system-XXXXXX")"
chmod 0755 "$work"
queue="portshim-system-test-$$"
cupsd_running() { lpstat -r 2>/dev/null | grep -q 'scheduler is running'; }
cupsd_before=stopped
cupsd_running && cupsd_before=running
export DEBIAN_FRONTEND=noninteractive

cleanup() {
  set +e
  lpadmin -x "$queue" 2>/dev/null
  if dpkg-query -W -f='${Status}' portshim 2>/dev/null | grep -q 'ok installed\|config-files'; then
    apt-get purge -y -q portshim >/dev/null
  fi
  if [ "$cupsd_before" = stopped ] && cupsd_running; then
    service cups stop >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Polls a condition every tenth of a second, for at most `limit` seconds.
wait_for() {
  local limit="$1" what="$2"
  shift 2
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  fail "waited ${limit} s for $what"
}

step "apt-get install $deb"
apt-get install -y -q "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
getent passwd portshim >/dev/null || fail "no account portshim after the install"
[ "$(id -gn portshim)" = lp ] || fail "the account's group is $(id -gn portshim), not lp"
for dir in /var/lib/portshim /run/portshim; do
  [ "$(stat -c '%a %U %G' "$dir")" = "750 portshim lp" ] || fail "$dir is $(stat -c '%a %U %G' "$dir")"
done
[ "$(stat -c '%a %U' /usr/lib/cups/backend/portshim)" = "755 root" ] || fail "the backend's mode or owner"

step "the service, started as the unit starts it"
if [ -d /run/systemd/system ]; then
  systemctl enable --now portshim
  pid="$(systemctl show -p MainPID --value portshim)"
else
  service portshim start || { tail -20 /var/log/portshim.log; fail "service portshim start failed"; }
  pid="$(cat /run/portshim.pid)"
fi
if [ -z "$pid" ] || [ "$pid" = 0 ] || ! kill -0 "$pid"; then
  journalctl -u portshim --no-pager 2>/dev/null | tail -20
  tail -20 /var/log/portshim.log 2>/dev/null
  fail "the service is not running"
fi
[ "$(stat -c %U "/proc/$pid")" = portshim ] || fail "the service runs as $(stat -c %U "/proc/$pid")"
[ "$(stat -c '%a %U %G' /run/portshim/spooler.sock)" = "660 portshim lp" ] ||
  fail "the socket is $(stat -c '%a %U %G' /run/portshim/spooler.sock)"
spooler_host ctl status

step "the system's cupsd ($cupsd_before before the test)"
if [ "$cupsd_before" = stopped ]; then
  service cups start
  wait_for 60 "cupsd to start" cupsd_running
fi

step "a port, a queue, one job"
spooler_host ctl addport Port1
jobs=/var/lib/portshim/ports/Port1
[ -d "$jobs" ] || fail "no directory $jobs for the port"
lpadmin -p "$queue" -v portshim:/Port1 -E -m raw
head -c 200000 /dev/urandom >"$work/job.bin"
chmod 0644 "$work/job.bin"
request="$(lp -d "$queue" "$work/job.bin")"
id="$(sed -n "s/^request id is $queue-\([0-9]*\) .*/\1/p" <<<"$request")"
[ -n "$id" ] || fail "lp gave no job id: $request"
printed() { lpstat -W completed -o "$queue" | grep -q "^$queue-$id "; }
wait_for 120 "job $id to complete ($(lpstat -l -o "$queue" 2>&1 | tail -3))" printed
files=("$jobs"/job-"$id"-*.prn)
[ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] || fail "not one job file for job $id in $jobs: $(ls -a "$jobs")"
cmp "$work/job.bin" "${files[0]}" || fail "the job file differs from what was printed"
spooler_host ctl status

step "apt-get purge portshim"
lpadmin -x "$queue"
apt-get purge -y -q portshim >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
if dpkg -L portshim >/dev/null 2>&1; then fail "dpkg still lists files of portshim: $(dpkg -L portshim)"; fi
for path in /usr/lib/cups/backend/portshim /usr/bin/spooler_host /usr/lib/portshim /var/lib/portshim \
            /etc/portshim /etc/init.d/portshim /run/portshim /run/portshim.pid /var/log/portshim.log \
            /usr/lib/systemd/system/portshim.service; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
! ls /etc/rc?.d/*portshim >/dev/null 2>&1 || fail "init script links are left: $(ls /etc/rc?.d/*portshim)"
! kill -0 "$pid" 2>/dev/null || fail "the service (pid $pid) still runs after the purge"

step "cupsd as it was found"
if [ "$cupsd_before" = stopped ]; then
  service cups stop
  wait_for 60 "cupsd to stop" bash -c '! lpstat -r 2>/dev/null | grep -q "scheduler is running"'
fi
cupsd_after=stopped
cupsd_running && cupsd_after=running
[ "$cupsd_after" = "$cupsd_before" ] || fail "cupsd was $cupsd_before and is $cupsd_after"
echo "system test: installed, printed job $id, purged; nothing of the package is left"
