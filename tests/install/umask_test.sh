#!/usr/bin/env bash
# `cmake --install` under umask 000 gives every file and directory its
# mode from the install rules, never from the umask: nothing installed may
# be written by group or others, programs and libraries are 0755, other
# files 0644, directories 0755.
#
#   umask_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-umask-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "umask test: $*" >&2; exit 1; }

# The prefix itself is made by the test (0755); everything below it by the
# install.
prefix="$work/prefix"
mkdir -m 0755 "$prefix"
(umask 000 && cmake --install "$build" --prefix "$prefix") >"$work/install.log" ||
  { cat "$work/install.log"; fail "install failed"; }

writable="$(find "$prefix" -mindepth 1 ! -type l -perm /022)"
[ -z "$writable" ] || { ls -ld $writable >&2; fail "writable by group or others after an install under umask 000"; }

# Each kind of file has the one mode it should have.
while IFS= read -r -d '' path; do
  mode="$(stat -c %a "$path")"
  if [ -d "$path" ]; then
    want=755
  elif [ "$(head -c 4 "$path" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
    want=755  # a program or a library
  elif [ "$(dirname "$path")" = "$prefix/etc/init.d" ]; then
    want=755
  else
    want=644
  fi
  [ "$mode" = "$want" ] || fail "${path#"$prefix"/} is $mode, not $want"
done < <(find "$prefix" -mindepth 1 ! -type l -print0)
[ "$(stat -c %a "$prefix/bin/spooler_host")" = 755 ] || fail "the host is not 0755"
[ "$(stat -c %a "$prefix/etc/portshim/portshim.conf")" = 644 ] || fail "the configuration is not 0644"
echo "umask test: $(find "$prefix" -mindepth 1 ! -type l | wc -l) entries with their modes"
