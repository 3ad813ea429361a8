#!/usr/bin/env bash
# Fuzzes the server link for a bounded time: arbitrary bytes as the game
# server's side of a state fetch and of a WIND exchange. Builds its own clang
# tree in build-fuzz. Exits non-zero on any crash or sanitizer report; only
# prints a notice when clang or its libFuzzer runtime is missing.
# Usage: tools/fuzz-link.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${1:-30}"

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "fuzz-link: clang not found, fuzzing skipped"
  exit 0
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  > "$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  echo "fuzz-link: clang's libFuzzer runtime not available, fuzzing skipped"
  exit 0
fi

# Every library the harness links is instrumented for coverage and checked
# by the sanitizers; the harness itself adds the fuzzer's main.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DNIMBRO_FUZZ=ON -DNIMBRO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_link

corpus="$build/fuzz-corpus"
mkdir -p "$corpus"
log="$build/fuzz-link.log"
status=0
"$build/tests/link/fuzz_link" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/" "$corpus" "$root/tests/link/fuzz_seeds" >"$log" 2>&1 || status=$?
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz-link: FAILED (exit $status); see $log and the crash file in $build"
  exit 1
fi
echo "fuzz-link: clean, ${runs:-unknown} executions in ${seconds} s"
