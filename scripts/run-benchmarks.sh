#!/usr/bin/env bash
# Builds the benchmarks and runs them once: Google Benchmark's table, then the chain's cost as
# ratios to RNNoise alone. Arguments go to the benchmark program (--benchmark_filter=..., say).
#   OMBRIX_BUILD_DIR   build directory (build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="${OMBRIX_BUILD_DIR:-$root/build}"

bash "$root/scripts/build.sh" ombrix_benchmarks
"$buildDir/benchmarks/ombrix_benchmarks" "$@"
