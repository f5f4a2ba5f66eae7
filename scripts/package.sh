#!/usr/bin/env bash
# Builds the Debian package of VopraAudioCLI (the program, its manual page, the protocol's schema) from the
# build tree, with cpack's DEB generator: the version is CMake's project version, the dependencies come from
# dpkg-shlibdeps. Then checks it with lintian, which must report no errors. Prints the package's path last.
#     scripts/package.sh          (BUILD_DIR selects the tree; build by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

source "$root/scripts/lib/build.sh"
# What the package holds; the tests and benchmarks are not needed for it.
configure_and_build "$build" -- VopraAudioCLI VopraAudioCLIManual VopraAudioPackageDocs >/dev/null

out="$build/package"
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log") || { cat "$out/cpack.log" >&2; exit 1; }
deb=$(find "$out" -maxdepth 1 -name '*.deb' -print -quit)
[[ -n "$deb" ]] || { echo "cpack made no .deb; see $out/cpack.log" >&2; exit 1; }

# An error fails the package (lintian reports no warnings on it either).
lintian --fail-on error "$deb" >&2
echo "$deb"
