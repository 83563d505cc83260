#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan), runs every harness over its known bad inputs
# (fuzz/regressions/NAME), then fuzzes each for SECONDS (default 60) over its committed seeds (fuzz/corpus/NAME)
# and what earlier runs found (build/fuzz/corpus/NAME). Ends with one line per harness: executions, coverage
# (cov: edges, ft: features) and the outcome; fails when any harness failed.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]
#
# TARNWICK_FUZZ_PARALLEL: harnesses fuzzed at once (default: the number of cores); each uses one core.
# TARNWICK_FUZZ_BUILD_JOBS: compile jobs (default: the number of cores).
# TARNWICK_FUZZ_SEED: the random seed of every harness (default: a new one each run). The test command fixes it,
# so that its short run walks the same inputs each time and a landing is not decided by luck.
# A failing input is kept as build/fuzz/artifacts/NAME-crash-... (or -leak-, -timeout-, -oom-); run the harness
# on it to see the failure again: build/fuzz/fuzz/fuzz_NAME FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [NAME...]" >&2
  exit 2
fi
parallel=${TARNWICK_FUZZ_PARALLEL:-$(nproc)}
build_jobs=${TARNWICK_FUZZ_BUILD_JOBS:-$(nproc)}
seed=${TARNWICK_FUZZ_SEED:-0}
if ! [[ "$seed" =~ ^[0-9]+$ ]]; then
  echo "TARNWICK_FUZZ_SEED must be a whole number (0: a new seed each run)" >&2
  exit 2
fi

echo "== fuzz build"
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$build_jobs" --target fuzz_all

if [ $# -gt 0 ]; then
  names=("$@")
else
  mapfile -t names < <(find fuzz -maxdepth 1 -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi

bin=build/fuzz/fuzz
work=build/fuzz/runs
mkdir -p build/fuzz/artifacts "$work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-14/bin/llvm-symbolizer}
fi

# Each harness writes only below its own temporary folder, in memory where the machine has /dev/shm (the
# readers under test flush their files to disk, which would otherwise slow every execution down).
tmp_base=${TARNWICK_FUZZ_TMP:-/dev/shm}
[ -d "$tmp_base" ] && [ -w "$tmp_base" ] || tmp_base=${TMPDIR:-/tmp}
tmp_root=$(mktemp -d "$tmp_base/tarnwick-fuzz.XXXXXX")
trap 'rm -rf "$tmp_root"' EXIT
harness_tmp() {
  local dir="$tmp_root/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "$dir"
}

failed=0

echo "== known bad inputs"
for name in "${names[@]}"; do
  [ -d "fuzz/regressions/$name" ] || continue
  mapfile -t inputs < <(find "fuzz/regressions/$name" -type f ! -name '*.md' | sort)
  [ ${#inputs[@]} -gt 0 ] || continue
  tmp=$(harness_tmp "$name")
  if TMPDIR="$tmp" "$bin/fuzz_$name" -runs=1 "${inputs[@]}" >"$work/$name.regressions.log" 2>&1; then
    echo "$name: ${#inputs[@]} known bad input(s) pass"
  else
    echo "$name: a known bad input fails (log: $work/$name.regressions.log)"
    grep -E 'Running: |ERROR: |property failed|SUMMARY' "$work/$name.regressions.log" | cut -c1-200 | head -n 8 |
      sed 's/^/    /'
    failed=1
  fi
  rm -rf "$tmp"
done

echo "== fuzzing each harness for ${seconds}s, $parallel at a time"
# Writes the harness's summary line to NAME.summary and its exit status to NAME.status.
run_one() {
  local name=$1
  local corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  local tmp
  tmp=$(harness_tmp "$name")
  local status=0
  # A harness whose inputs the tests also keep, with the expected readings, takes those as seeds too
  # (tests/data/properties, made by scripts/properties-oracle.sh).
  local seeds=("fuzz/corpus/$name")
  [ -d "tests/data/$name" ] && seeds+=("tests/data/$name")
  TMPDIR="$tmp" "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 -seed="$seed" \
    -artifact_prefix="build/fuzz/artifacts/$name-" "$corpus" "${seeds[@]}" >"$work/$name.log" 2>&1 || status=$?
  rm -rf "$tmp"
  local runs cov ft
  runs=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$work/$name.log" | grep -oE '[0-9]+$' || true)
  cov=$(grep -oE 'cov: [0-9]+' "$work/$name.log" | tail -n 1 | grep -oE '[0-9]+' || true)
  ft=$(grep -oE 'ft: [0-9]+' "$work/$name.log" | tail -n 1 | grep -oE '[0-9]+' || true)
  {
    if [ $status -eq 0 ]; then
      printf '%-20s %12s runs  cov %6s  ft %7s  nothing found\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}"
    else
      printf '%-20s %12s runs  cov %6s  ft %7s  FAILED (exit %s, log: %s)\n' "$name" "${runs:-?}" "${cov:-?}" \
        "${ft:-?}" "$status" "$work/$name.log"
      grep -E 'ERROR: |property failed|SUMMARY|Test unit written|runtime error' "$work/$name.log" | cut -c1-200 |
        head -n 8 | sed 's/^/    /'
    fi
  } >"$work/$name.summary"
  echo "$status" >"$work/$name.status"
}

for name in "${names[@]}"; do
  rm -f "$work/$name.summary" "$work/$name.status"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    sleep 1
  done
  run_one "$name" &
done
wait

for name in "${names[@]}"; do
  cat "$work/$name.summary" 2>/dev/null || echo "$name: no result"
  [ "$(cat "$work/$name.status" 2>/dev/null)" = "0" ] || failed=1
done

if [ $failed -ne 0 ]; then
  echo "fuzz: FAILED"
  exit 1
fi
echo "fuzz: clean"
