#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from debian/ with dpkg-buildpackage, in a clean copy of the
# tree (the files git tracks or would track; no build folders), so the .debs, the .changes
# and the build log land in BUILD_DIR instead of beside the checkout. The last lines printed
# are the paths of the .deb files.
#   bash tools/package.sh [--no-setup] [BUILD_DIR]     (BUILD_DIR defaults to build-package)
set -euo pipefail
cd "$(dirname "$0")/.."

setup=1
if [ "${1:-}" = --no-setup ]; then
  setup=0
  shift
fi
build=${1:-build-package}

[ "$setup" = 0 ] || ./tools/setup.sh >&2
dpkg-checkbuilddeps >&2

version=$(dpkg-parsechangelog -S Version)
mkdir -p "$build"
build=$(cd "$build" && pwd)
src=$build/src/quonserver-$version
rm -rf "$build/src" "$build"/*.deb "$build"/*.ddeb "$build"/*.changes "$build"/*.buildinfo
mkdir -p "$src"
# Files deleted in the work tree but still known to git are left out.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do
    [ ! -e "$f" ] || cp -P --parents -t "$src" "$f"
  done

# A rebuild in the same folder hits the compiler cache: debhelper gives the build a HOME of
# its own, so the cache's folder is passed explicitly.
if command -v ccache >/dev/null; then
  CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  export CCACHE_DIR CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=true
fi
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} parallel=$(nproc)"

start=$(date +%s)
(cd "$src" && dpkg-buildpackage -us -uc -b) >"$build/build.log" 2>&1 ||
  { tail -n 40 "$build/build.log" >&2; echo "package: dpkg-buildpackage failed, log in $build/build.log" >&2; exit 1; }
echo "package: built in $(($(date +%s) - start)) s (log: $build/build.log)" >&2
# dpkg-buildpackage writes beside the source folder.
mv "$build"/src/*.deb "$build"/src/*.changes "$build"/src/*.buildinfo "$build"/
ls "$build"/*.changes >&2
ls "$build"/*.deb
