#!/usr/bin/env bash
# Formatting and lint checks: the source floors' include rule, clang-format over the C++ sources, Biome and the
# type checker over the page.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-layers.sh
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' | grep -v '^ui/')
clang-format --dry-run -Werror "${files[@]}"
if [ "${1:-}" != "--cpp-only" ]; then
  (cd ui && npm run --silent check)
fi
echo "lint: clean"
