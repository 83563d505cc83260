#!/usr/bin/env bash
# Builds a release of the version the sources carry and writes, into build/package/out/VERSION/:
#   tarnwick-VERSION-linux-ARCH.tar.gz          the update package: the installed tree under one folder "tarnwick"
#   tarnwick-VERSION-linux-ARCH.tar.gz.minisig  its minisign signature, made with SECRET-KEY-FILE
#   latest.json                                 the release manifest that the update endpoints serve
#   tarnwick_VERSION_ARCH.deb                   the Debian package (updated by the package manager, not by itself)
# Usage: scripts/release.sh VERSION SECRET-KEY-FILE [LATEST-JSON]
# With LATEST-JSON (the manifest that another machine's release of the same VERSION wrote), the new latest.json is
# that one with this machine's entry added: one manifest offers x86_64 and aarch64 packages.
# The secret key's password comes from TARNWICK_MINISIGN_PASSWORD when it is set, else minisign asks on the terminal.
# TARNWICK_RELEASE_URL names the folder the package is published in (default https://tarnwick.app/releases/VERSION);
# TARNWICK_JOBS limits the build's parallel jobs (default: every processor).
set -euo pipefail

die() { echo "release: $*" >&2; exit 1; }
[ $# -eq 2 ] || [ $# -eq 3 ] || die "usage: scripts/release.sh VERSION SECRET-KEY-FILE [LATEST-JSON]"
version=$1
secret_key=$(realpath -e -- "$2") || die "the secret key $2 cannot be found"
[ -r "$secret_key" ] || die "the secret key $secret_key cannot be read"
merge_into=
if [ $# -eq 3 ]; then
  merge_into=$(realpath -e -- "$3") || die "the manifest $3 cannot be found"
fi
cd "$(dirname "$0")/.."
. scripts/release-lib.sh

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

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# The manifest to add to may lie in the folder that is emptied below.
if [ -n "$merge_into" ]; then
  cp "$merge_into" "$stage/merge-into.json"
  merge_into=$stage/merge-into.json
fi
rm -rf "$out"
mkdir -p "$out"

# The update package: the installed tree, marked as one that replaces itself, with the list of its entries.
cmake --install "$build" --prefix "$stage/tarnwick" --strip >/dev/null
write_marker "$stage/tarnwick"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$(git log -1 --format=%ct)" -czf "$out/$name" tarnwick

# The updater installs the package only when this trusted comment names the version and the machine it offered.
sign_package "$secret_key" "$out/$name" "tarnwick $version linux-$arch"
# The signature must verify with the key compiled into this very build, or every installed copy refuses it.
sed -n 's/^TARNWICK_UPDATE_PUBKEY:STRING=//p' "$build/CMakeCache.txt" | base64 -d > "$stage/update.pub"
minisign -V -q -p "$stage/update.pub" -m "$out/$name" -x "$out/$name.minisig" \
  || die "$secret_key is not the key pair of the public key compiled into the program"

write_manifest "$version" "linux-$arch" "$release_url/$name" "$out/$name.minisig" "$out/latest.json" ${merge_into:+"$merge_into"}

# The Debian package, with its dependencies read from the libraries the program links.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$stage/deb" >/dev/null
mv "$stage"/deb/*.deb "$out/"

echo "release: $out"
ls -l "$out"
