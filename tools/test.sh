#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the whole test suite three times, in separate folders, with warnings as
# errors: a normal Release build and a ThreadSanitizer build with the system compiler (GCC 12),
# an AddressSanitizer + UndefinedBehaviorSanitizer build with clang 14 (so both compilers build
# everything); then builds, checks and installs the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh
# The IPP tests' printer (ippeveprinter) needs D-Bus and avahi; the tests start them too.
./tools/ipp_services.sh
jobs=$(nproc)

# ccache hits across clones in other folders too.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true

# lld links the test binaries in a fraction of ld.bfd's time (the sanitizer builds' binaries
# run to hundreds of MiB); a user's build keeps the system's linker.
lld=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
# Line tables are all a sanitizer's report needs to name file and line; full debug information
# costs a fifth to a third more compile time and makes objects of over 100 MiB.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")

# Most tests wait on sockets, child processes and timers more than they compute: at two per
# core the sanitizer suites keep the cores busy (ASan: 58 % busy at one per core, 87 % at two).
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "${lld[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$((2 * jobs))" --timeout 300)
}

# The GCC builds compile the test files and the local back-end in batches; the clang build
# compiles every file on its own, so each still has to name what it uses. clang 14 compiles the
# sanitized test equipment in half GCC 12's time.
echo "== normal build (GCC, Release) =="
run_suite build -DQUON_UNITY_TEST_EQUIPMENT=ON -DCMAKE_BUILD_TYPE=Release -DQUON_WERROR=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build (clang 14) =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  CC=clang-14 CXX=clang++-14 \
  run_suite build-clang-asan -DQUON_SANITIZE=address "${sanitizer_flags[@]}" -DQUON_WERROR=ON
echo "== ThreadSanitizer build (GCC) =="
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
  run_suite build-tsan -DQUON_UNITY_TEST_EQUIPMENT=ON -DQUON_SANITIZE=thread "${sanitizer_flags[@]}" \
  -DQUON_WERROR=ON

# ---- Debian packages: built as Debian builds them, checked by lintian, then installed,
# run, reinstalled and purged on this machine (root only; the test says why it skips).
echo "== Debian packages =="
debs=$(./tools/package.sh --no-setup build-package | tail -n 1)
lintian --fail-on error,warning build-package/*.changes
(cd build && QUON_DEB_DIR=$(dirname "$debs") ctest --output-on-failure -R '^deb_install_test$')
