#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one libFuzzer target for a while: tools/fuzz.sh TARGET SECONDS
# Builds build-fuzz with clang-14 (ASan+UBSan+libFuzzer) if needed, starts from the seed corpus
# in tests/fuzz/corpus/TARGET and writes what it finds new to build-fuzz/corpus/TARGET, so the
# seeds in the tree only change by hand. Crash reproducers land in build-fuzz/findings/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS (targets: $(ls tests/fuzz/corpus | tr '\n' ' '))" >&2
  exit 2
fi
target=$1 seconds=$2
if [ ! -d "tests/fuzz/corpus/$target" ]; then
  echo "no fuzz target '$target' (targets: $(ls tests/fuzz/corpus | tr '\n' ' '))" >&2
  exit 2
fi

export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQUON_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUON_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build-fuzz -j "$(nproc)" --target "${target}_fuzzer"

scratch=build-fuzz/corpus/$target findings=build-fuzz/findings/$target
mkdir -p "$scratch" "$findings"
# libFuzzer prints its status lines and final stats to stderr: the summary is shown, the rest
# stays in the log.
log=build-fuzz/findings/$target.log
status=0
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "build-fuzz/tests/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$findings/" "$scratch" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::|^==[0-9]+==ERROR|^SUMMARY|^artifact_prefix|Test unit written' "$log" || true
echo "crash reproducers: $(find "$findings" -maxdepth 1 -type f | wc -l) in $findings (full log: $log)"
exit $status
