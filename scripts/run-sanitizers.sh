#!/usr/bin/env bash
# Builds the unit tests (the plug-in's shared code, JUCE included) twice with GCC's sanitizers and
# runs them: the tests that drive the plug-in from several threads under ThreadSanitizer, all the
# others under AddressSanitizer and UndefinedBehaviorSanitizer. Any report fails the run.
#
#   scripts/run-sanitizers.sh [thread|address]    (both by default)
#   OMBRIX_SANITIZER_BUILD_DIR   parent of the two build directories (build-sanitizers)
#
# Too slow for CI (two more builds of JUCE); run it after changing anything threads share.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildRoot="${OMBRIX_SANITIZER_BUILD_DIR:-$root/build-sanitizers}"
kinds="${*:-thread address}"

# The tests in which threads meet: the audio thread against the message thread and the editor.
threadedTests="EditorAutomation.*:Processor.ParameterChangesFromAnotherThreadWhileProcessing:EditorTest.SwitchFollowsMonoAutomatedFromAnotherThread"

bash "$root/scripts/setup-deps.sh"

for kind in $kinds; do
    case "$kind" in
        thread)  flags="-fsanitize=thread" ;;
        address) flags="-fsanitize=address,undefined -fno-sanitize-recover=all" ;;
        *) echo "usage: run-sanitizers.sh [thread|address]" >&2; exit 2 ;;
    esac

    buildDir="$buildRoot/$kind"
    if [ ! -f "$buildDir/build.ninja" ]; then
        cmake -S "$root" -B "$buildDir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DCMAKE_C_FLAGS="$flags -fno-omit-frame-pointer" -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
              -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
              -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_BUILD_BENCHMARKS=OFF
    fi
    cmake --build "$buildDir" --parallel "$(nproc)" --target ombrix_unit_tests

    echo "[sanitizers] $kind sanitizer"
    if [ "$kind" = thread ]; then
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            "$buildDir/tests/ombrix_unit_tests" --gtest_filter="$threadedTests"
    else
        ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
            "$buildDir/tests/ombrix_unit_tests" --gtest_filter="-$threadedTests"
    fi
done

echo "[sanitizers] no reports"
