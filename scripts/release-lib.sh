# The steps of a release that scripts/release.sh takes, as functions (tests/release_test.sh runs them alone).
# Sourced, not run: the caller sets `set -euo pipefail`.

release_die() { echo "release: $*" >&2; exit 1; }

# write_marker TREE: marks the installed tree TREE as one that replaces itself, and lists every entry of it
# (the marker too), relative to TREE with a final "/" on folders. The updater replaces a tree only while it holds
# nothing but these entries, so a package unpacked into a folder that other programs share is never swapped out.
write_marker() {
  local tree=$1
  local marker=share/tarnwick/self-update
  if [ -n "$(find "$tree" -name $'*\n*' -print -quit)" ]; then
    release_die "$tree holds a name with a line break, which the marker cannot list"
  fi
  mkdir -p "$tree/$(dirname "$marker")"
  : > "$tree/$marker"
  local listing
  listing=$(mktemp)
  {
    echo "This tree was unpacked from a Tarnwick release package. Newer releases replace it whole, and only while"
    echo "it holds nothing but the entries listed below (folders end in \"/\")."
    echo "files:"
    (cd "$tree" && find . -mindepth 1 \( -type d -printf '%P/\n' \) -o -printf '%P\n' | LC_ALL=C sort)
  } > "$listing"
  chmod 0644 "$listing"
  mv "$listing" "$tree/$marker"
}

# sign_package SECRET-KEY FILE TRUSTED-COMMENT: writes FILE.minisig. minisign asks for the secret key's password
# (a key made without one asks nothing): from TARNWICK_MINISIGN_PASSWORD when it is set, else on the terminal.
sign_package() {
  local key=$1 file=$2 comment=$3
  if [ -n "${TARNWICK_MINISIGN_PASSWORD+set}" ]; then
    printf '%s\n' "$TARNWICK_MINISIGN_PASSWORD" \
      | minisign -S -s "$key" -m "$file" -x "$file.minisig" -t "$comment" >/dev/null \
      || release_die "$file cannot be signed with $key (is TARNWICK_MINISIGN_PASSWORD its password?)"
  else
    minisign -S -s "$key" -m "$file" -x "$file.minisig" -t "$comment" >/dev/null \
      || release_die "$file cannot be signed with $key"
  fi
}

# write_manifest VERSION TARGET URL MINISIG OUT [EXISTING]: writes the release manifest OUT offering the package
# at URL for TARGET ("linux-x86_64"). With EXISTING (another target's latest.json of the same VERSION) the entry
# joins its platforms, replacing the target's earlier entry; its other entries, notes and date are kept.
write_manifest() {
  python3 - "$@" <<'PY'
import base64, datetime, json, os, sys
version, target, url, signature, manifest = sys.argv[1:6]
existing = sys.argv[6] if len(sys.argv) > 6 else None
with open(signature, "rb") as f:
    minisig = base64.b64encode(f.read()).decode("ascii")
entry = {"url": url, "signature": minisig}
if existing:
    try:
        with open(existing, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"release: {existing} cannot be read as a release manifest: {e}")
    if not isinstance(document, dict) or not isinstance(document.get("platforms"), dict):
        sys.exit(f"release: {existing} is not a release manifest (it has no platforms object)")
    if document.get("version") != version:
        sys.exit(f"release: {existing} offers version {document.get('version')!r}, not {version}: "
                 "one manifest offers one version to every machine")
    document["platforms"][target] = entry
else:
    document = {
        "version": version,
        "notes": f"Tarnwick {version}",
        "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {target: entry},
    }
with open(manifest + ".tmp", "w", encoding="utf-8") as f:
    json.dump(document, f, indent=2)
    f.write("\n")
os.replace(manifest + ".tmp", manifest)
PY
}
