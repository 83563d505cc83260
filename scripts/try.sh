#!/usr/bin/env bash
# Tries the whole program by hand on one machine, with no network: starts the tests' loopback fakes (the relay
# with an approved account and its tunnel, the download services, a Java catalogue whose runtime is the tests'
# fake game server) and the window against them on a temporary data folder. Sign in, create a server, start it,
# type in the console (`join NAME` and `leave NAME` bring players), stop it. Closing the window ends the fakes
# and removes the folder. Tooling like the test host: it needs the dev build (built here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build-ui.sh
cmake --preset dev >/dev/null
cmake --build build/dev -j "$(nproc)" --target tarnwick tarnwick-fakes fake_java

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-try-XXXXXX")
fakes=""
finish() {
  if [ -n "$fakes" ]; then
    kill "$fakes" 2>/dev/null || true
    wait "$fakes" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

user=steve
password=password1
build/dev/tests/tarnwick-fakes --dir "$work/fakes" --username "$user" --password "$password" >"$work/fakes.out" &
fakes=$!
for _ in $(seq 100); do
  grep -qx ready "$work/fakes.out" 2>/dev/null && break
  kill -0 "$fakes" 2>/dev/null || { echo "the fakes did not start" >&2; exit 1; }
  sleep 0.1
done
relay=$(sed -n 's/^relay //p' "$work/fakes.out")
[ -n "$relay" ] || { echo "the fakes did not start" >&2; exit 1; }

echo "relay $relay: sign in as $user / $password (the data folder is $work/data)"
# Only one copy runs per session: close a Tarnwick window that is already open first, or this launch only brings
# that one forward.
TARNWICK_DATA_DIR="$work/data" TARNWICK_API_BASE="$relay" TARNWICK_ENDPOINTS_FILE="$work/fakes/endpoints.json" \
  build/dev/app/tarnwick
