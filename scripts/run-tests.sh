#!/usr/bin/env bash
# Builds everything and runs the whole test suite through ctest.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="${OMBRIX_BUILD_DIR:-$root/build}"

bash "$root/scripts/build.sh"
ctest --test-dir "$buildDir" --output-on-failure --timeout 900
