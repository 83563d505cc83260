#!/usr/bin/env bash
# The release steps of scripts/release-lib.sh on their own: the marker's list of the tree, signing with a key
# that has a password, and adding a second machine's entry to a release manifest.
# Usage: tests/release_test.sh (CTest runs it as release.steps).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/release-lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passes=0
check() { # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then passes=$((passes + 1)); else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

# --- the marker lists exactly the tree's entries, itself included, folders with a final "/" ---
tree=$work/tree
mkdir -p "$tree/bin" "$tree/share/applications" "$tree/share/icons/hicolor/64x64/apps" "$tree/share/empty"
echo exe > "$tree/bin/tarnwick"
echo desktop > "$tree/share/applications/app.tarnwick.launcher.desktop"
echo png > "$tree/share/icons/hicolor/64x64/apps/app.tarnwick.launcher.png"
echo "name with spaces" > "$tree/share/a file"
ln -s ../bin "$tree/share/bin-link"
write_marker "$tree"
marker=$tree/share/tarnwick/self-update
listed=$(sed -n '/^files:$/,$p' "$marker" | tail -n +2)
expected='bin/
bin/tarnwick
share/
share/a file
share/applications/
share/applications/app.tarnwick.launcher.desktop
share/bin-link
share/empty/
share/icons/
share/icons/hicolor/
share/icons/hicolor/64x64/
share/icons/hicolor/64x64/apps/
share/icons/hicolor/64x64/apps/app.tarnwick.launcher.png
share/tarnwick/
share/tarnwick/self-update'
check "the marker lists the tree" test "$listed" = "$expected"
check "the marker is readable by everyone" test "$(stat -c %a "$marker")" = 644
check "no temporary file is left in the tree" test "$(find "$tree" | wc -l)" = 16

# --- signing with a key that has a password, the password from the environment ---
printf 'secret words\nsecret words\n' | minisign -G -p "$work/k.pub" -s "$work/k.key" >/dev/null 2>&1
echo package > "$work/p.tar.gz"
signed() { TARNWICK_MINISIGN_PASSWORD="$1" sign_package "$work/k.key" "$work/p.tar.gz" "tarnwick 1.2.3 linux-x86_64" 2>/dev/null; }
check "the password from TARNWICK_MINISIGN_PASSWORD signs" signed "secret words"
check "the signature verifies with its trusted comment" \
  bash -c "minisign -V -p '$work/k.pub' -m '$work/p.tar.gz' | grep -qx 'Trusted comment: tarnwick 1.2.3 linux-x86_64'"
rm "$work/p.tar.gz.minisig"
wrong_refused() { ! (signed "wrong words") 2>/dev/null; }
check "a wrong password fails" wrong_refused
check "and writes no signature" test ! -e "$work/p.tar.gz.minisig"

# --- a second machine's entry joins an existing manifest of the same version ---
echo "x86 signature" > "$work/x86.minisig"
echo "arm signature" > "$work/arm.minisig"
write_manifest 1.2.3 linux-x86_64 https://example.test/x86.tar.gz "$work/x86.minisig" "$work/first.json"
write_manifest 1.2.3 linux-aarch64 https://example.test/arm.tar.gz "$work/arm.minisig" "$work/both.json" "$work/first.json"
merged_ok() {
  python3 - "$work/first.json" "$work/both.json" <<'PY'
import base64, json, sys
first, both = (json.load(open(p)) for p in sys.argv[1:])
assert list(both) == ["version", "notes", "pub_date", "platforms"], list(both)
assert both["version"] == "1.2.3" and both["notes"] == first["notes"] and both["pub_date"] == first["pub_date"]
assert both["platforms"]["linux-x86_64"] == first["platforms"]["linux-x86_64"]
arm = both["platforms"]["linux-aarch64"]
assert arm["url"] == "https://example.test/arm.tar.gz"
assert base64.b64decode(arm["signature"]) == b"arm signature\n"
assert len(both["platforms"]) == 2
PY
}
check "both targets are offered, the first entry unchanged" merged_ok
# The same target again replaces its entry.
write_manifest 1.2.3 linux-aarch64 https://example.test/arm2.tar.gz "$work/arm.minisig" "$work/again.json" "$work/both.json"
check "a target's entry is replaced, not doubled" \
  python3 -c "import json,sys; p=json.load(open('$work/again.json'))['platforms']; sys.exit(not (len(p) == 2 and p['linux-aarch64']['url'].endswith('arm2.tar.gz')))"
# Another version is refused and nothing is written.
refused() { ! (write_manifest 1.2.4 linux-aarch64 https://x/a "$work/arm.minisig" "$work/other.json" "$work/first.json") 2>/dev/null; }
check "a manifest of another version is refused" refused
check "and nothing is written" test ! -e "$work/other.json"
echo "{" > "$work/broken.json"
refused_broken() { ! (write_manifest 1.2.3 linux-aarch64 https://x/a "$work/arm.minisig" "$work/other.json" "$work/broken.json") 2>/dev/null; }
check "a broken manifest is refused" refused_broken

echo "release: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
