#!/usr/bin/env bash
# The packaged configuration file against the service that reads it:
#   - every key that `spooler_host serve --help` lists under "Keys and their
#     defaults" is in the file, commented out, at the default the help
#     gives, and the file names no other key;
#   - with every key uncommented, the service accepts the file: it starts
#     from it (its paths overridden by options into a temporary tree) and
#     listens, then stops at SIGTERM with status 0;
#   - a file with a misspelt key is refused with exit status 2, FILE:LINE
#     named, and nothing made in the state directory it would have used.
#
#   configuration_test.sh CONF HOST
set -euo pipefail
conf="$1"
host="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-conf-XXXXXX")"
chmod 0755 "$work"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "configuration test: $*" >&2; exit 1; }

# "key value" per key of the help's list (a value in parentheses: none).
"$host" serve --help | awk '
  /^Keys and their defaults/ { on = 1; next }
  on && /^[A-Z]/ { on = 0 }
  on && /^  [a-z][a-z-]* = / {
    key = $1; value = $3
    if (value ~ /^\(/) value = ""
    print key, value
  }' >"$work/keys"
[ "$(wc -l <"$work/keys")" -ge 10 ] || { cat "$work/keys"; fail "could not read the keys from serve --help"; }
while read -r key value; do
  line="$(grep -E "^#$key = " "$conf" || true)"
  [ -n "$line" ] || fail "$key is not in the file (as '#$key = ...')"
  [ -z "$value" ] || [ "$line" = "#$key = $value" ] || fail "the file says '$line', the default is '$value'"
done <"$work/keys"
while read -r key; do
  grep -q "^$key " "$work/keys" || fail "the file names $key, which serve does not know"
done < <(sed -n 's/^#\([a-z][a-z-]*\) = .*/\1/p' "$conf")

sed 's/^#\([a-z][a-z-]* = \)/\1/' "$conf" >"$work/portshim.conf"
socket="$work/run/spooler.sock"
"$host" serve --config "$work/portshim.conf" --socket "$socket" --state-directory "$work/state" \
  --store-directory "$work/state/registry" >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  [ -S "$socket" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -S "$socket" ] || { cat "$work/serve.log"; fail "the service did not start from the uncommented file"; }
"$host" ctl --socket "$socket" version >"$work/version.out" 2>&1 ||
  { cat "$work/version.out" "$work/serve.log"; fail "the service from the uncommented file does not answer"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ $status -eq 0 ] || { cat "$work/serve.log"; fail "the service ended with $status at SIGTERM"; }

sed 's/^document-wait = /document-wiat = /' "$work/portshim.conf" >"$work/misspelt.conf"
line="$(grep -n '^document-wiat' "$work/misspelt.conf" | cut -d: -f1)"
status=0
"$host" serve --config "$work/misspelt.conf" --socket "$work/run2/spooler.sock" \
  --state-directory "$work/state2" >"$work/misspelt.log" 2>&1 || status=$?
[ $status -eq 2 ] || { cat "$work/misspelt.log"; fail "a misspelt key gave status $status, not 2"; }
grep -q "$work/misspelt.conf:$line" "$work/misspelt.log" || { cat "$work/misspelt.log"; fail "FILE:LINE not named"; }
[ ! -e "$work/state2" ] || fail "the refused start made its state directory"
echo "configuration test: $(wc -l <"$work/keys") keys at their defaults; the file is accepted as it stands uncommented"
