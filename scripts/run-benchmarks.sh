#!/usr/bin/env bash
# Builds the benchmarks and runs them once: Google Benchmark's table, then the chain's cost as
# ratios to RNNoise alone; then ombrix-render's peak memory on a 10- and a 60-minute recording
# (a few minutes; OMBRIX_SKIP_RENDER_MEMORY=1 skips it). Arguments go to the benchmark program
# (--benchmark_filter=..., say).
#   OMBRIX_BUILD_DIR   build directory (build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="${OMBRIX_BUILD_DIR:-$root/build}"

bash "$root/scripts/build.sh" ombrix_benchmarks ombrix-render
"$buildDir/benchmarks/ombrix_benchmarks" "$@"

if [ "${OMBRIX_SKIP_RENDER_MEMORY:-0}" != 1 ]; then
    python3 "$root/scripts/render-memory-benchmark.py" "$buildDir/tools/ombrix-render" "$root/tests/data"
fi
