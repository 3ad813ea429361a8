#!/usr/bin/env bash
# Set-up, configure, build and run every test, warnings as errors.
# Usage: tools/test.sh [build-dir] [extra cmake args...]
# NIMBRO_JOBS sets the build and test jobs (default: every processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true

bash "$root/tools/setup.sh"
jobs="${NIMBRO_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
