#!/usr/bin/env bash
# Builds the release of the committed tree (HEAD) from a clean copy of it:
# the source tarball, the Debian package, the two Windows zips, and
# SHA256SUMS over them. Built twice from the same commit, in any directories
# at any times, every file is the same byte for byte.
# Usage: packaging/release.sh [OUTDIR]   (default: build/release-files)
# Needs git, cmake, ninja, g++, mandoc, Debian's mingw-w64 and what the
# package's build needs (apt-get build-dep ./). The package's tests run as
# it is built, unless DEB_BUILD_OPTIONS says nocheck.
set -euo pipefail
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
out=$(realpath -m "${1:-$top/build/release-files}")

# Every time stamp in what is built comes from the commit, and nothing
# depends on the builder's locale, time zone or umask.
SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022
# The package's version, which CI checks against the project's.
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=phonebook-$version
git -C "$top" archive --format=tar --prefix="$name/" HEAD >"$work/source.tar"
tar -xf "$work/source.tar" -C "$work"

(
  cd "$work/$name"
  dpkg-buildpackage --no-sign --build=binary
  cmake --workflow --preset zip-windows-x86
  cmake --workflow --preset zip-windows-x64
) >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; echo "release: the build failed" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
gzip -9n <"$work/source.tar" >"$out/$name.tar.gz"
cp "$work"/phonebook_"$version"_*.deb "$out/"
cp "$work/$name/build/windows-x86/$name-win32.zip" "$work/$name/build/windows-x64/$name-win64.zip" "$out/"
(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | sort | xargs sha256sum >SHA256SUMS)
echo "release $version of $(git -C "$top" rev-parse --short HEAD) in $out:"
cat "$out/SHA256SUMS"
