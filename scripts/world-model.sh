#!/usr/bin/env bash
# Runs the generative test of users' files (tests/world_model_test.cpp) longer than the test command does:
# COUNT cases (default 2000) from SEED (default 0: a new seed each run), with every shape of data folder the
# generator knows, including any that the test command leaves out while a fault they find is open. The eight
# shards run side by side; each stops at its first failure and prints the case's seed and its shortest failing
# sequence.
#
#   scripts/world-model.sh [COUNT] [SEED]
#
# TARNWICK_MODEL_CASE=N replays the one case with that case seed (as a failure report names it).
# TARNWICK_MODEL_STEPS: the longest sequence of steps (default 16).
# TARNWICK_MODEL_LEAVE_OUT: shapes to leave out, a comma list (default here: none).
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-2000}
seed=${2:-0}
if ! [[ "$count" =~ ^[0-9]+$ && "$seed" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/world-model.sh [COUNT] [SEED]" >&2
  exit 2
fi
if [ "$seed" = 0 ]; then
  seed=$(( ($(date +%s%N) / 1000) % 1000000007 ))
fi

cmake --build build/dev -j "${TARNWICK_BUILD_JOBS:-6}" --target tarnwick_tests >/dev/null
bin=build/dev/tests/tarnwick_tests
logs=build/dev/world-model
mkdir -p "$logs"
rm -f "$logs"/shard*.log

export TARNWICK_MODEL_COUNT=$count TARNWICK_MODEL_SEED=$seed
export TARNWICK_MODEL_LEAVE_OUT=${TARNWICK_MODEL_LEAVE_OUT:-none}
echo "world model: $count cases from seed $seed (left out: $TARNWICK_MODEL_LEAVE_OUT)"

shards=8
if [ -n "${TARNWICK_MODEL_CASE:-}" ]; then
  shards=1
fi
pids=()
for ((i = 0; i < shards; i++)); do
  "$bin" --gtest_filter="Shards/WorldModel.*/shard$i" >"$logs/shard$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "== shard $i failed (log: $logs/shard$i.log)"
    sed -n '/^base seed/,/^\[  FAILED  \]/p' "$logs/shard$i.log" | grep -v '^\[' || true
  fi
done
if [ $failed -ne 0 ]; then
  echo "world model: FAILED"
  exit 1
fi
echo "world model: $count cases passed"
