#!/usr/bin/env bash
# Builds the program and the tests with gcc's coverage counters in build/coverage, runs the
# test suite, and reports which lines of src/ the tests reach: a summary per file, and for
# each file the lines no test reaches. The HTML pages (build/coverage/html/index.html) show
# them in the source.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
build=build/coverage

bash tools/install-build-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROWPEEK_COVERAGE=ON >/dev/null
cmake --build "$build" -j "$jobs"
# Counts from an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete
(cd "$build" && ctest -j "$jobs" --output-on-failure --no-tests=error)
mkdir -p "$build/html"
gcovr --root . --filter 'src/' --object-directory "$build" --txt - \
    --html-details "$build/html/index.html" --print-summary
