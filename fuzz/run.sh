#!/usr/bin/env bash
# Builds the fuzz targets with clang++ in build/fuzz and runs each for a bounded time,
# starting from the seeds in fuzz/corpus/<target>. Inputs that reach new code are kept in
# build/fuzz/corpus/<target> for the next run; an input that breaks a check or trips a
# sanitizer is saved in build/fuzz/crashes/ and fails the run.
#
# Usage: fuzz/run.sh SECONDS_PER_TARGET [TARGET...]    (targets: records upper input dialogue)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS_PER_TARGET [TARGET...]}
shift
targets=("$@")
((${#targets[@]})) || targets=(records upper input dialogue)
build=build/fuzz

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${JOBS:-2}"

passed=0
failed=0
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target" "$build/crashes"
    log=$build/$target.log
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
             -artifact_prefix="$build/crashes/$target-")
    [[ -f fuzz/csv.dict && ($target == records || $target == dialogue) ]] && options+=(-dict=fuzz/csv.dict)
    if "$build/fuzz_$target" "${options[@]}" "$build/corpus/$target" "fuzz/corpus/$target" \
        >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
        coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
        kept=$(find "$build/corpus/$target" -type f | wc -l)
        echo "fuzz_$target: $runs runs in ${took:-?} s, $coverage, corpus $kept inputs, nothing found"
        passed=$((passed + 1))
    else
        echo "fuzz_$target: FAILED; the input is in $build/crashes/, the end of $log:"
        tail -n 40 "$log"
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
