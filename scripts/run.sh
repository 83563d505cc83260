#!/usr/bin/env bash
# Builds and starts the application on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build-ui.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/app/tarnwick ]; then
  exec build/release/app/tarnwick
fi
# Without the desktop window the core runs behind the test host.
data="${TARNWICK_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/Tarnwick}"
exec build/release/tools/testhost/tarnwick-testhost --data-dir "$data"
