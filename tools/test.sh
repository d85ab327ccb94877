#!/usr/bin/env bash
# Builds and runs every test: the Unicode tables against their generator, the optimised
# build, then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, again with
# the AVX-512 kernels done in software where the processor lacks AVX-512, then each fuzz
# target for a few seconds (FUZZ_SECONDS, 10 by default; fuzz/run_long.sh runs them for longer).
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

# A suite built with ROWPEEK_SANITIZE: leaks count, and the first report ends the run.
run_sanitized_suite() {
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_suite "$@" -DCMAKE_BUILD_TYPE=Debug -DROWPEEK_SANITIZE=ON
}

bash tools/install-build-deps.sh
echo "== Unicode tables =="
# The check needs the pinned character data and a Node.js that reads its modules; a release
# whose Node.js or npm cannot serve skips it (the tables are committed, the build needs neither).
if [ -d tools/node_modules/@unicode/unicode-13.0.0 ] &&
    node -e 'process.exit(process.versions.node.split(".")[0] >= 14 ? 0 : 1)' 2>/dev/null; then
    (cd tools && node gen_unicode_tables.mjs --check)
else
    echo "skipped: Node.js $(node --version 2>/dev/null || echo missing) or the Unicode data cannot serve"
fi
echo "== optimised build =="
# The C++ library linked in, as a fresh build has it: a build tree kept from before it was the
# default would otherwise keep its old setting.
run_suite build/release -DCMAKE_BUILD_TYPE=Release -DROWPEEK_STATIC_CXX=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
run_sanitized_suite build/sanitize
echo "== AVX-512 versions in software =="
# Where the processor has AVX-512, the builds above ran those versions already; elsewhere they
# run here on their intrinsics done in software, under the sanitizers, which also check that
# their loads stay inside the text. The intrinsics done in software leave the compiler's own
# AVX-512 code out of the test, so the runs on the other releases, whose compilers differ, leave
# the stage out (SOFTWARE_AVX512=0).
flags=$(grep -m 1 '^flags' /proc/cpuinfo || true)
has() { [[ " $flags " == *" $1 "* ]]; }
if [[ ${SOFTWARE_AVX512:-1} == 0 ]]; then
    echo "skipped: SOFTWARE_AVX512=0"
elif has avx512f && has avx512bw && has avx512vbmi; then
    echo "skipped: this processor runs the AVX-512 versions themselves"
elif has avx2 && has bmi2; then
    run_sanitized_suite build/avx512-in-software -DROWPEEK_AVX512_IN_SOFTWARE=ON
else
    echo "skipped: the software versions need AVX2 and BMI2"
fi
echo "== fuzzing: each libFuzzer target for ${FUZZ_SECONDS:-10} s =="
JOBS=$jobs bash fuzz/run.sh "${FUZZ_SECONDS:-10}"
