#!/usr/bin/env bash
# Measures the program against its peers on large generated files and prints a table of
# medians, ratios and peak memory. Searches are compared with rg --no-mmap -c -i -F on the
# same file, showing every record with cat FILE > /dev/null (the cost of reading the file).
#
#   bash bench/run.sh [--quick] [--big]
#
# --quick  smaller files (64 MiB) and fewer runs, to try the script out
# --big    also compare peak memory on a 4 GiB file with a 4 MiB one
#
# The data sets are written to $ROWPEEK_BENCH_DATA (default: a folder under the system's
# temporary directory), never into the repository, and are reused by later runs.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
big=0
for arg in "$@"; do
    case $arg in
        --quick) quick=1 ;;
        --big) big=1 ;;
        *) echo "usage: bash bench/run.sh [--quick] [--big]" >&2; exit 2 ;;
    esac
done

need=()
for tool in hyperfine rg /usr/bin/time; do
    command -v "$tool" >/dev/null || need+=("$tool")
done
if ((${#need[@]})); then
    echo "installing the peer and hyperfine" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq hyperfine ripgrep time >/dev/null
fi
bash tools/install-build-deps.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROWPEEK_TESTS=OFF \
    -DROWPEEK_BENCH=ON >/dev/null
cmake --build "$build" -j 2 >/dev/null
program=$PWD/$build/rowpeek

data=${ROWPEEK_BENCH_DATA:-${TMPDIR:-/tmp}/rowpeek-bench}
mkdir -p "$data"
if ((quick)); then
    sizes=(ascii:64 japanese:64 wide:64)
    runs=(--runs 5 --warmup 1)
else
    sizes=(ascii:1024 japanese:256 wide:256)
    runs=(--runs 10 --warmup 2)
fi
for entry in "${sizes[@]}"; do
    kind=${entry%%:*} mib=${entry##*:}
    file=$data/$kind-$mib-v2.csv
    [ -s "$file" ] || "$build/bench/make_data" "$kind" "$file" "$mib"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$work/results.tsv
: >"$results"

# One row: a scenario, the program's command and its peer's, measured side by side. The
# ratio is that of the medians; its range is over the runs, the program's n-th run against
# the peer's n-th. The row is printed as soon as it is measured, and the table at the end.
compare() {
    local label=$1 target=$2 ours=$3 peer=$4 json=$work/run.json shell=()
    # A command without redirections runs without a shell, so that start-up is measured alone.
    [[ $ours == *'<'* || $ours == *'>'* ]] || shell=(-N)
    # rg answers 1 when nothing matches; that is its result, not a failure.
    if [[ $peer == rg* ]]; then peer="$peer || [ \$? = 1 ]"; fi
    hyperfine "${runs[@]}" "${shell[@]}" --style none --export-json "$json" "$ours" "$peer" \
        >/dev/null
    local rss
    rss=$( { /usr/bin/time -v sh -c "$ours" >/dev/null; } 2>&1 |
        awk -F': ' '/Maximum resident set size/ {print $2}')
    python3 - "$json" "$label" "$target" "$rss" >>"$results" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["results"]
ours, peer = (statistics.median(r["times"]) for r in runs)
pairs = [a / b for a, b in zip(runs[0]["times"], runs[1]["times"]) if b > 0]
ratio = ours / peer if peer > 0 else float("nan")
span = f"{min(pairs):.2f}-{max(pairs):.2f}" if pairs else "-"
target = sys.argv[3]
if target.endswith(" s"):  # a time of its own, not a ratio
    met = "yes" if ours < float(target.split()[-2]) else "NO"
else:
    met = "yes" if ratio <= float(target.split()[-1]) else "NO"
print("\t".join([sys.argv[2], f"{ours:.4f}", f"{peer:.4f}", f"{ratio:.2f}", span,
                 target, met, f"{int(sys.argv[4]) / 1024:.1f}"]))
PY
    tail -n 1 "$results" >&2
}

answers() { printf '%b' "$1" >"$work/$2"; }
answers '1\nZanzibar\n\nr\n' ascii-rare
answers '1\nQuetzalcoatl\n\nr\n' ascii-none
answers '1\nZanzibar\nQuetzalcoatl\nn\nr\n' ascii-or
answers '1\nZanzibar\nJames\ny\nr\n' ascii-and
answers '1\n東海林\n\nr\n' japanese-kanji
answers '1\nｓｍｉｔｈ\n\nr\n' japanese-full-width
answers '1\n醍醐\n\nr\n' japanese-none
answers '1\n東海林\n醍醐\nn\nr\n' japanese-or
answers '7\nqzx\n\nr\n' wide-rare
answers '7\nvvvvv\n\nr\n' wide-none
answers '7\nqzx\nvvvvv\nn\nr\n' wide-or
answers '\nr\n' all

rg_count() { echo "rg --no-mmap -c -i -F $* > /dev/null"; }
declare -A show_all_target=([ascii]="<= 8" [japanese]="<= 6" [wide]="<= 20")
for entry in "${sizes[@]}"; do
    kind=${entry%%:*} mib=${entry##*:}
    file=$data/$kind-$mib-v2.csv
    name="$kind ${mib} MiB"
    run() { echo "$program $file < $work/$kind-$1 > /dev/null"; }
    case $kind in
        ascii)
            compare "$name: rare keyword" "<= 1.0" "$(run rare)" "$(rg_count Zanzibar "$file")"
            compare "$name: no match" "<= 1.0" "$(run none)" "$(rg_count Quetzalcoatl "$file")"
            compare "$name: two keywords, OR" "<= 1.0" "$(run or)" \
                "$(rg_count -e Zanzibar -e Quetzalcoatl "$file")"
            # rg has no AND within a line; its search for the first keyword is the least an
            # AND search must do.
            compare "$name: two keywords, AND" "<= 1.0" "$(run and)" \
                "$(rg_count Zanzibar "$file")"
            ;;
        japanese)
            compare "$name: kanji keyword (東海林)" "<= 1.0" "$(run kanji)" \
                "$(rg_count 東海林 "$file")"
            compare "$name: full-width keyword (ｓｍｉｔｈ)" "<= 1.0" "$(run full-width)" \
                "$(rg_count ｓｍｉｔｈ "$file")"
            compare "$name: no match" "<= 1.0" "$(run none)" "$(rg_count 醍醐 "$file")"
            compare "$name: two keywords, OR" "<= 1.0" "$(run or)" \
                "$(rg_count -e 東海林 -e 醍醐 "$file")"
            ;;
        wide)
            compare "$name: rare keyword" "<= 1.0" "$(run rare)" "$(rg_count qzx "$file")"
            compare "$name: no match" "<= 1.0" "$(run none)" "$(rg_count vvvvv "$file")"
            compare "$name: two keywords, OR" "<= 1.0" "$(run or)" \
                "$(rg_count -e qzx -e vvvvv "$file")"
            ;;
    esac
    compare "$name: every record shown" "${show_all_target[$kind]}" \
        "$program $file < $work/all > /dev/null" "cat $file > /dev/null"
done

compare "start-up: --help, peer: /usr/bin/true (starting a process)" "< 0.002 s" \
    "$program --help" "/usr/bin/true"

if ((big)); then
    for mib in 4 4096; do
        file=$data/ascii-$mib-v2.csv
        [ -s "$file" ] || "$build/bench/make_data" ascii "$file" "$mib"
        rss=$( { /usr/bin/time -v sh -c "$program $file < $work/ascii-rare >/dev/null"; } \
            2>&1 | awk -F': ' '/Maximum resident set size/ {print $2}')
        awk -v mib="$mib" -v rss="$rss" \
            'BEGIN {printf "peak memory, rare keyword, ascii %s MiB\t\t\t\t\t\t\t%.1f\n", mib, rss / 1024}' \
            >>"$results"
    done
fi

printf '\n%s, %s cores, %s\n\n' "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" \
    "$(nproc)" "$(uname -sr)"
printf '| scenario | rowpeek (s) | peer (s) | ratio | ratio over the runs | target | met | peak memory (MiB) |\n'
printf '|---|---|---|---|---|---|---|---|\n'
awk -F'\t' '{printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7, $8}' \
    "$results"
echo
echo "Peers: rg --no-mmap -c -i -F for searches, cat FILE > /dev/null for showing every record."
echo "Medians of hyperfine runs, page cache warm, output to /dev/null; peak memory must stay"
echo "below 16 MiB."
