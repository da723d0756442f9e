#!/usr/bin/env bash
# The README runner itself: it runs indented blocks, leaves out marked and
# fenced ones, fails on a failing command, and fails when a command leaves
# a PM value in the default store.
#   runner_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source="$1"
build="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-runner-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "runner test: $*" >&2; exit 1; }
runner() { bash "$source/tests/readme/readme_test.sh" "$1" "$source" "$build" >"$work/out" 2>&1; }

cat >"$work/good.md" <<'MD'
# Title

    echo ran > /tmp/first

<!-- readme-test: skip (not for the test) -->

    false

```
false
```

## Section

<!-- readme-test: skip-section (needs something) -->

    false

Text.

    false

## Next

    test "$(cat /tmp/first)" = ran
    build/bin/spooler_host --version
MD
runner "$work/good.md" || { cat "$work/out"; fail "a README whose run commands pass failed"; }
grep -q "3 commands" "$work/out" || { cat "$work/out"; fail "not 3 commands"; }
grep -q "^+ echo ran" "$work/out" || fail "the first command did not run"
! grep -q "^+ false" "$work/out" || fail "a marked or fenced block ran"

printf '# T\n\n    true\n    false\n    echo never\n' >"$work/bad.md"
! runner "$work/bad.md" || fail "a failing command passed"
! grep -q "^+ echo never" "$work/out" || fail "the run went on after a failure"

printf '# T\n\n    build/bin/spooler_host reg set "HKLM\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Print\\\\Monitors\\\\Shim Port Monitor" PM sz /opt/x.DLL\n' >"$work/pm.md"
! runner "$work/pm.md" || { cat "$work/out"; fail "a PM left in the default store passed"; }
grep -q "left a PM value in the default store" "$work/out" || { cat "$work/out"; fail "no word about the PM value"; }
echo "runner test: passed"
