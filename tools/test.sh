#!/usr/bin/env bash
# Builds and runs every test: the Unicode tables against their generator, the optimised
# build, then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then each
# fuzz target for a few seconds (FUZZ_SECONDS, 10 by default; fuzz/run_long.sh runs them for
# longer).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # A suite that finds no test has failed, whatever ctest's own status says.
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs")
}

bash tools/install-build-deps.sh
echo "== Unicode tables =="
(cd tools && node gen_unicode_tables.mjs --check)
echo "== optimised build =="
run_suite build/release -DCMAKE_BUILD_TYPE=Release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DROWPEEK_SANITIZE=ON
echo "== fuzzing: each libFuzzer target for ${FUZZ_SECONDS:-10} s =="
JOBS=$jobs bash fuzz/run.sh "${FUZZ_SECONDS:-10}"
