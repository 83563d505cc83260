#!/usr/bin/env bash
# Builds a release of the version the sources carry and writes, into build/package/out/VERSION/:
#   tarnwick-VERSION-linux-ARCH.tar.gz          the update package: the installed tree under one folder "tarnwick"
#   tarnwick-VERSION-linux-ARCH.tar.gz.minisig  its minisign signature, made with SECRET-KEY-FILE
#   latest.json                                 the release manifest that the update endpoints serve
#   tarnwick_VERSION_ARCH.deb                   the Debian package (updated by the package manager, not by itself)
# Usage: scripts/release.sh VERSION SECRET-KEY-FILE
# TARNWICK_RELEASE_URL names the folder the package is published in (default https://tarnwick.app/releases/VERSION);
# TARNWICK_JOBS limits the build's parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "release: $*" >&2; exit 1; }
[ $# -eq 2 ] || die "usage: scripts/release.sh VERSION SECRET-KEY-FILE"
version=$1
secret_key=$2
[ -r "$secret_key" ] || die "the secret key $secret_key cannot be read"

# The program offers a manifest's release only when it is newer than its own version: a package whose program
# carried another version than its manifest would be offered again and again.
project_version=$(sed -n 's/^project(tarnwick VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ "$version" = "$project_version" ] \
  || die "VERSION $version is not the sources' version $project_version (set it in CMakeLists.txt first)"

case "$(uname -m)" in
  x86_64) arch=x86_64 ;;
  aarch64) arch=aarch64 ;;
  *) die "no release target for $(uname -m)" ;;
esac
release_url=${TARNWICK_RELEASE_URL:-https://tarnwick.app/releases/$version}
release_url=${release_url%/}

build=build/package
out=$build/out/$version
name=tarnwick-$version-linux-$arch.tar.gz

bash scripts/build-ui.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${TARNWICK_JOBS:-$(nproc)}"

rm -rf "$out"
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The update package: the installed tree, marked as one that replaces itself.
cmake --install "$build" --prefix "$stage/tarnwick" --strip >/dev/null
mkdir -p "$stage/tarnwick/share/tarnwick"
echo "This tree was unpacked from a release package; Tarnwick replaces it with newer releases." \
  > "$stage/tarnwick/share/tarnwick/self-update"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$(git log -1 --format=%ct)" -czf "$out/$name" tarnwick

minisign -S -s "$secret_key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "tarnwick $version linux-$arch" </dev/null >/dev/null
# The signature must verify with the key compiled into this very build, or every installed copy refuses it.
sed -n 's/^TARNWICK_UPDATE_PUBKEY:STRING=//p' "$build/CMakeCache.txt" | base64 -d > "$stage/update.pub"
minisign -V -q -p "$stage/update.pub" -m "$out/$name" -x "$out/$name.minisig" \
  || die "$secret_key is not the key pair of the public key compiled into the program"

python3 - "$version" "linux-$arch" "$release_url/$name" "$out/$name.minisig" "$out/latest.json" <<'PY'
import base64, datetime, json, os, sys
version, target, url, signature, manifest = sys.argv[1:]
with open(signature, "rb") as f:
    minisig = base64.b64encode(f.read()).decode("ascii")
document = {
    "version": version,
    "notes": f"Tarnwick {version}",
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {target: {"url": url, "signature": minisig}},
}
with open(manifest + ".tmp", "w") as f:
    json.dump(document, f, indent=2)
    f.write("\n")
os.replace(manifest + ".tmp", manifest)
PY

# The Debian package, with its dependencies read from the libraries the program links.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$stage/deb" >/dev/null
mv "$stage"/deb/*.deb "$out/"

echo "release: $out"
ls -l "$out"
