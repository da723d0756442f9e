#!/usr/bin/env bash
# The README's first command: installs what the demo needs (or says what to
# install), builds only the demo's programs and libraries into build/, and
# runs the example script through the host, the shim and the sample monitor.
# It uses the default registry store unless PLATFORM_REGISTRY_DIR names one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)"
exec build/bin/spooler_host --workdir /tmp/portshim-example --script examples/print_job.txt
