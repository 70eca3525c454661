#!/usr/bin/env bash
# Builds the Debian package: an optimised build under the /usr prefix without tests,
# benchmarks or the sandbox, packed by CPack. The relay searches for its sender in
# /usr/lib/quonserver, not in the build folder. The last line printed is the .deb's path.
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
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true

# -O2 -g as Debian builds its packages, stripped when packed; the same flags as a default
# build (RelWithDebInfo), so the compiler cache serves most of it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUON_BUILD_TESTS=OFF -DQUON_BUILD_BENCH=OFF -DQUON_BUILD_SANDBOX=OFF -DQUON_BUILD_PYTHON=OFF \
  -DQUON_SANITIZE=OFF \
  -DQUON_SEARCH_BUILD_PLUGIN_DIR=OFF >&2
cmake --build "$build" -j "$(nproc)" >&2
rm -f "$build"/quonserver_*.deb
(cd "$build" && cpack -G DEB >&2)
deb=$(ls "$build"/quonserver_*.deb)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
