#!/usr/bin/env bash
# Builds and runs every test on a fresh Debian 12 machine: dependencies, the page, the core and its tests,
# the sanitizer build, the fuzz harnesses, and the browser and window tests where they exist.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh
bash scripts/build-ui.sh

echo "== lint"
bash scripts/lint.sh

echo "== page unit tests"
(cd ui && npm test --silent)

echo "== core build and tests"
cmake --preset dev >/dev/null
cmake --build build/dev -j "$jobs"
ctest --test-dir build/dev -j "$jobs" --output-on-failure --timeout 300

if [ "${TARNWICK_SKIP_SANITIZERS:-}" != "1" ]; then
  echo "== core tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake --preset asan >/dev/null
  cmake --build build/asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600
fi

if [ "${TARNWICK_SKIP_FUZZ:-}" != "1" ]; then
  echo "== fuzz harnesses (libFuzzer, ASan + UBSan): the known bad inputs, then each harness for a short while"
  TARNWICK_FUZZ_SEED=${TARNWICK_FUZZ_SEED:-1} bash scripts/fuzz.sh "${TARNWICK_FUZZ_SECONDS:-20}"
fi

if grep -q '"test:browser"' ui/package.json; then
  echo "== browser tests"
  (cd ui && TARNWICK_TESTHOST="$PWD/../build/dev/tools/testhost/tarnwick-testhost" npm run --silent test:browser)
fi
