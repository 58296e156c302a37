#!/usr/bin/env bash
# Builds the three saved-state fuzzers (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in their own build directory and runs each for a third of the given time from its seed corpus:
#   ombrix_state_fuzzer        the processor's setStateInformation                 (fuzz/corpus/)
#   ombrix_vst3_state_fuzzer   IComponent::setState of JUCE's VST3 wrapper          (fuzz/corpus-vst3/)
#   ombrix_lv2_state_fuzzer    the state interface's restore of JUCE's LV2 wrapper (fuzz/corpus-lv2/)
#
#   scripts/run-fuzzer.sh [seconds]     (default 60, in total)
#   OMBRIX_FUZZ_BUILD_DIR               build directory (build-fuzz)
#   OMBRIX_FUZZ_ARGS                    further libFuzzer options, e.g. "-runs=1000000"
# Findings land in build-fuzz/findings/<fuzzer>/; each belongs in tests/data/state/ (processor),
# tests/data/vst3-state/ (VST3 wrapper) or tests/data/lv2-state/ (LV2 wrapper) as a regression test.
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

cmake --build "$buildDir" --parallel "$(nproc)" --target ombrix_state_fuzzer ombrix_vst3_state_fuzzer ombrix_lv2_state_fuzzer

runFuzzer()
{
    local fuzzer="$1" seeds="$2"

    # New inputs go to a scratch copy of the corpus, so the committed seeds stay small and reviewed.
    local work="$buildDir/fuzz-corpus/$fuzzer" findings="$buildDir/findings/$fuzzer"
    mkdir -p "$work" "$findings"
    cp -n "$seeds"/* "$work"/

    (cd "$findings" && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$buildDir/fuzz/$fuzzer" "$work" \
            -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=65536 \
            -print_final_stats=1 ${OMBRIX_FUZZ_ARGS:-})
}

share=$(( (seconds + 2) / 3 ))
runFuzzer ombrix_state_fuzzer "$root/fuzz/corpus"
runFuzzer ombrix_vst3_state_fuzzer "$root/fuzz/corpus-vst3"
runFuzzer ombrix_lv2_state_fuzzer "$root/fuzz/corpus-lv2"
