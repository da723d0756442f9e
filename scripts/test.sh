#!/usr/bin/env bash
# The README's test command: installs what the tests need (or says what to
# install), builds one configuration (default, asan or tsan) and runs its
# tests.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/setup.sh demo test package
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
# Tests use their own registry stores and debugger sinks; the user's default
# store is never touched.
ctest --preset "$preset" -j "$(nproc)"
