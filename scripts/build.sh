#!/usr/bin/env bash
# Sets up the dependencies, configures build/ once and builds the given targets (all by default).
#   OMBRIX_BUILD_DIR   build directory (build)
#   OMBRIX_LTO=ON      link-time optimised release build
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="${OMBRIX_BUILD_DIR:-$root/build}"

bash "$root/scripts/setup-deps.sh"

if [ ! -f "$buildDir/build.ninja" ]; then
    cmake -S "$root" -B "$buildDir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DOMBRIX_LTO="${OMBRIX_LTO:-OFF}" -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_BUILD_BENCHMARKS=ON
else
    cmake "$buildDir" -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_BUILD_BENCHMARKS=ON >/dev/null
fi

cmake --build "$buildDir" --parallel "$(nproc)" ${1:+--target "$@"}
