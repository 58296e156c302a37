#!/usr/bin/env bash
# Builds the saved-state fuzzer (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in its own build directory and runs it for a bounded time from the seed corpus.
#   scripts/run-fuzzer.sh [seconds]     (default 60)
#   OMBRIX_FUZZ_BUILD_DIR               build directory (build-fuzz)
# Findings land in build-fuzz/findings/; every one belongs in tests/data/state/ as a regression test.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="${OMBRIX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"

OMBRIX_EXTRA_PACKAGES="clang-14 libclang-rt-14-dev ${OMBRIX_EXTRA_PACKAGES:-}" bash "$root/scripts/setup-deps.sh"

if [ ! -f "$buildDir/build.ninja" ]; then
    cmake -S "$root" -B "$buildDir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
          -DOMBRIX_FUZZ=ON -DOMBRIX_BUILD_TESTS=OFF -DOMBRIX_BUILD_BENCHMARKS=OFF
fi

cmake --build "$buildDir" --parallel "$(nproc)" --target ombrix_state_fuzzer

# New inputs go to a scratch copy of the corpus, so the committed seeds stay small and reviewed.
work="$buildDir/fuzz-corpus"
findings="$buildDir/findings"
mkdir -p "$work" "$findings"
cp -n "$root"/fuzz/corpus/* "$work"/

cd "$findings"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$buildDir/fuzz/ombrix_state_fuzzer" "$work" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=65536 \
        -print_final_stats=1
