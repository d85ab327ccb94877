#!/usr/bin/env bash
# Runs every fuzz target for longer than the test command does, each for a bounded time and
# within a bounded memory, and sums up per target what the run reached: coverage (libFuzzer's
# cov and ft at the end), executions, peak memory, and how the corpus kept in
# build/fuzz/corpus/<target> grew. The corpus grows from one run to the next; inputs that break
# a check or trip a sanitizer, or outgrow the memory limit, land in build/fuzz/crashes/.
#
# Usage: fuzz/run_long.sh [SECONDS_PER_TARGET [MEMORY_LIMIT_MB [TARGET...]]]
#        600 s and 2048 MB by default; targets: records upper input dialogue.
#
# The memory limit is libFuzzer's: the process's resident memory (-rss_limit_mb) and any one
# allocation (-malloc_limit_mb). A limit on the address space (ulimit -v) cannot serve, since
# AddressSanitizer reserves terabytes of it. Each target is also stopped by `timeout` a minute
# after its time, should it hang.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
memory_mb=${2:-2048}
(($# > 2)) && shift 2 || set --
targets=("$@")
((${#targets[@]})) || targets=(records upper input dialogue)
build=build/fuzz
summary=$build/long-summary.txt

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${JOBS:-2}"

count_files() {
    find "$1" -type f | wc -l
}

# One field of libFuzzer's final statistics (stat::NAME: VALUE), or ?.
final_stat() {
    local value
    value=$(sed -n "s/^stat::$2: *//p" "$1" | tail -n 1)
    echo "${value:-?}"
}

lines=("$(printf '%-16s %9s %7s %7s %12s %8s %15s  %s' target seconds cov ft runs rss_mb corpus result)")
failed=0
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target" "$build/crashes"
    log=$build/$target.long.log
    before=$(count_files "$build/corpus/$target")
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb="$memory_mb"
             -malloc_limit_mb="$memory_mb" -print_final_stats=1
             -artifact_prefix="$build/crashes/$target-")
    [[ -f fuzz/csv.dict && ($target == records || $target == dialogue) ]] && options+=(-dict=fuzz/csv.dict)
    echo "fuzz_$target: ${seconds} s within ${memory_mb} MB ..."
    started=$SECONDS
    if timeout --kill-after=30 $((seconds + 60)) "$build/fuzz_$target" "${options[@]}" \
        "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
        result="nothing found"
    else
        result="FAILED (see $log and $build/crashes/)"
        failed=$((failed + 1))
        tail -n 40 "$log"
    fi
    took=$((SECONDS - started))
    after=$(count_files "$build/corpus/$target")
    # The last status line holds the final coverage: "#N DONE cov: C ft: F corp: ...".
    status_line=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$log" | tail -n 1 || true)
    cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$status_line")
    ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$status_line")
    lines+=("$(printf '%-16s %9s %7s %7s %12s %8s %15s  %s' "fuzz_$target" "$took" "${cov:-?}" \
        "${ft:-?}" "$(final_stat "$log" number_of_executed_units)" \
        "$(final_stat "$log" peak_rss_mb)" "$before -> $after" "$result")")
done

printf '%s\n' "${lines[@]}" | tee "$summary"
echo "(summary kept in $summary)"
((failed == 0))
