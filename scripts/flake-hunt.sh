#!/usr/bin/env bash
# Hunts for tests that pass only on a quiet machine: builds the dev and sanitizer trees, then runs each suite
# REPEATS times over (default 20; a test stops repeating at its first failure) with one job per core while a
# second copy of the same suite runs beside it, pass after pass, as load. A failure in either copy counts.
#
#   bash scripts/flake-hunt.sh [REPEATS]
#
# Only the suites named in TARNWICK_FLAKE_PRESETS run (default "dev asan"). The logs go to build/flake-hunt/;
# the exit status is 1 when any test failed. Nothing is retried: a test that fails once is reported.
# TARNWICK_FLAKE_EXCLUDE, a ctest regular expression, leaves tests out of the repeated run (the window test runs
# alone, about 150 s a pass, so twenty passes of it alone take most of an hour: hunt it on its own with fewer).
# TARNWICK_FLAKE_ONLY, a ctest regular expression, repeats only the tests it names (the load is still the whole
# suite): TARNWICK_FLAKE_PRESETS=dev TARNWICK_FLAKE_ONLY='^window\.' hunts the window test on its own.
# TARNWICK_FLAKE_LOAD=jobs loads the machine with the repeated run itself, two jobs per core and no second copy:
# the same crowding for half the work (the sanitizer suite's twenty passes beside a copy take about three hours
# on eight cores).
# TARNWICK_FLAKE_LOAD=busy runs the whole suite REPEATS times over (default 20), one job per core, beside one busy
# loop per core (`sh -c 'while :; do :; done'`): a machine whose other work never yields. Each pass's wall time and
# result are printed; TARNWICK_FLAKE_ONLY and TARNWICK_FLAKE_EXCLUDE pick tests as above.
# TARNWICK_FLAKE_LOAD=pinned runs the tests that TARNWICK_FLAKE_ONLY names (required) one at a time, REPEATS times
# over, on core 0 alone beside five busy loops pinned there too: a test that waits on the program's own work gets
# about a sixth of one core. Each test's wall time and result are printed.
set -euo pipefail
cd "$(dirname "$0")/.."

repeats=${1:-20}
if ! [[ "$repeats" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [REPEATS]   (a whole number from 1)" >&2
  exit 2
fi
jobs=$(nproc)
load=${TARNWICK_FLAKE_LOAD:-copy}
case "$load" in
  copy | busy) hunt_jobs=$jobs ;;
  jobs) hunt_jobs=$((2 * jobs)) ;;
  pinned)
    hunt_jobs=1
    if [ -z "${TARNWICK_FLAKE_ONLY:-}" ]; then
      echo "TARNWICK_FLAKE_LOAD=pinned needs TARNWICK_FLAKE_ONLY, the tests to pin (a ctest regular expression)" >&2
      exit 2
    fi
    ;;
  *)
    echo "TARNWICK_FLAKE_LOAD is copy (the default), jobs, busy or pinned, not: $load" >&2
    exit 2
    ;;
esac
presets=${TARNWICK_FLAKE_PRESETS:-dev asan}
logs=build/flake-hunt
mkdir -p "$logs"

# The same per-test limits and sanitizer settings as scripts/test.sh.
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
timeout_of() { if [ "$1" = asan ]; then echo 600; else echo 300; fi; }

for preset in $presets; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
done

# The names ctest lists as failed in a log.
failed_in() { sed -n '/The following tests FAILED:/,$p' "$1" | grep -E '^[[:space:]]+[0-9]+ - ' || true; }

# Busy loops, N of them, in a process group of their own (on the cores CPUS, a taskset list, when given); the
# group's id goes to `busy_group`. They end with this script, however it ends.
busy_group=
start_busy() {
  local n=$1 cpus=${2:-}
  setsid bash -c '
    for _ in $(seq "$1"); do
      if [ -n "$2" ]; then taskset -c "$2" sh -c "while :; do :; done" & else sh -c "while :; do :; done" & fi
    done
    wait' busy "$n" "$cpus" &
  busy_group=$!
}
stop_busy() {
  if [ -n "$busy_group" ]; then
    kill -TERM -- "-$busy_group" 2>/dev/null || true
    wait "$busy_group" 2>/dev/null || true
    busy_group=
  fi
}
trap stop_busy EXIT

# Runs the selected tests under the busy loops and prints each pass's (busy) or each test's (pinned) time and
# result; the status is 1 when any failed.
run_busy() {
  local preset=$1 limit=$2 hunt_log=$3 status=0 pass start elapsed selection=()
  [ -z "${TARNWICK_FLAKE_EXCLUDE:-}" ] || selection=(-E "$TARNWICK_FLAKE_EXCLUDE")
  [ -z "${TARNWICK_FLAKE_ONLY:-}" ] || selection+=(-R "$TARNWICK_FLAKE_ONLY")
  : >"$hunt_log"
  for pass in $(seq "$repeats"); do
    echo "== pass $pass" >>"$hunt_log"
    start=$(date +%s)
    local pass_status=0
    if [ "$load" = pinned ]; then
      taskset -c 0 ctest --test-dir "build/$preset" -j 1 --timeout "$limit" "${selection[@]}" --output-on-failure \
        >>"$hunt_log" 2>&1 || pass_status=$?
    else
      ctest --test-dir "build/$preset" -j "$hunt_jobs" --timeout "$limit" "${selection[@]}" --output-on-failure \
        >>"$hunt_log" 2>&1 || pass_status=$?
    fi
    elapsed=$(($(date +%s) - start))
    echo "   pass $pass: $(sed -n '/== pass '"$pass"'$/,$p' "$hunt_log" | grep -E 'tests passed|tests failed' | tail -n 1) in ${elapsed} s"
    if [ "$load" = pinned ]; then
      sed -n '/== pass '"$pass"'$/,$p' "$hunt_log" | grep -E '^ *[0-9]+/[0-9]+ Test +#' | sed 's/^/     /'
    fi
    [ "$pass_status" -eq 0 ] || status=1
  done
  return "$status"
}

found=0
for preset in $presets; do
  limit=$(timeout_of "$preset")
  hunt_log="$logs/$preset.log"
  if [ "$load" = busy ] || [ "$load" = pinned ]; then
    if [ "$load" = busy ]; then
      start_busy "$jobs"
      echo "== $preset: the suite $repeats times, one job per core ($jobs), beside $jobs busy loops"
    else
      start_busy 5 0
      echo "== $preset: $TARNWICK_FLAKE_ONLY $repeats times, on core 0 beside five busy loops there"
    fi
    run_busy "$preset" "$limit" "$hunt_log" || found=1
    stop_busy
    [ "$found" -eq 0 ] || failed_in "$hunt_log" | sort -u
    continue
  fi

  load_log="$logs/$preset-load.log"
  : >"$load_log"

  loader=
  if [ "$load" = copy ]; then
    # The load: whole passes of the same suite until the hunt is over, in a process group of its own so that
    # it can be ended as one. It leaves out the tests labelled "machine" (the game port 25565, the window's display
    # and single-instance name): two copies of those collide by design, which says nothing about the tests.
    setsid bash -c '
      pass=0
      while :; do
        pass=$((pass + 1))
        echo "== load pass $pass"
        ctest --test-dir "$1" -j "$2" --timeout "$3" -LE machine --output-on-failure || true
      done' load "build/$preset" "$jobs" "$limit" >>"$load_log" 2>&1 &
    loader=$!
    echo "== $preset: every test up to $repeats times, one job per core ($jobs), beside a second copy of the suite"
  else
    echo "== $preset: every test up to $repeats times, two jobs per core ($hunt_jobs), no second copy"
  fi
  start=$(date +%s)
  status=0
  selection=()
  [ -z "${TARNWICK_FLAKE_EXCLUDE:-}" ] || selection=(-E "$TARNWICK_FLAKE_EXCLUDE")
  [ -z "${TARNWICK_FLAKE_ONLY:-}" ] || selection+=(-R "$TARNWICK_FLAKE_ONLY")
  ctest --test-dir "build/$preset" -j "$hunt_jobs" --timeout "$limit" --repeat "until-fail:$repeats" "${selection[@]}" \
    --output-on-failure >"$hunt_log" 2>&1 || status=$?
  elapsed=$(($(date +%s) - start))

  if [ -n "$loader" ]; then
    kill -TERM -- "-$loader" 2>/dev/null || true
    wait "$loader" 2>/dev/null || true
  fi

  passes=$(grep -c '^== load pass' "$load_log" || true)
  echo "   $(grep -E 'tests passed|tests failed' "$hunt_log" | tail -n 1) in ${elapsed} s (log: $hunt_log)"
  [ "$load" != copy ] || echo "   load copy: $passes passes started (log: $load_log)"
  hunt_failed=$(failed_in "$hunt_log")
  load_failed=$(failed_in "$load_log" | sort -u)
  if [ "$status" -ne 0 ] || [ -n "$hunt_failed" ]; then
    found=1
    echo "   failed in the repeated run:"
    echo "${hunt_failed:-   (ctest ended with status $status)}"
  fi
  if [ -n "$load_failed" ]; then
    found=1
    echo "   failed in the load copy:"
    echo "$load_failed"
  fi
done

if [ "$found" -ne 0 ]; then
  echo "flake hunt: failures found"
  exit 1
fi
echo "flake hunt: no failures"
