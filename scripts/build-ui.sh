#!/usr/bin/env bash
# Installs the page's packages from the lock file and builds the page into ui/dist, and its test build (with the
# hidden element the window's tests read) into ui/dist-test.
set -euo pipefail
cd "$(dirname "$0")/../ui"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run --silent build
