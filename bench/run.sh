#!/usr/bin/env bash
# Measures the program against its peers on large generated files and prints a table of
# medians, ratios and peak memory.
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
for tool in hyperfine rg mlr /usr/bin/time; do
    command -v "$tool" >/dev/null || need+=("$tool")
done
if ((${#need[@]})); then
    echo "installing the peers and hyperfine" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq hyperfine ripgrep miller time >/dev/null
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
    file=$data/$kind-$mib.csv
    [ -s "$file" ] || "$build/bench/make_data" "$kind" "$file" "$mib"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$work/results.tsv
: >"$results"

# One row: a scenario, the program's command and its peer's, measured side by side. The
# row is printed as soon as it is measured, and the table at the end.
compare() {
    local label=$1 target=$2 ours=$3 peer=$4 json=$work/run.json shell=()
    # A command without redirections runs without a shell, so that start-up is measured alone.
    [[ $ours == *'<'* || $ours == *'>'* ]] || shell=(-N)
    # rg answers 1 when nothing matches; that is its result, not a failure.
    [ ${#shell[@]} -eq 0 ] && peer="$peer || [ \$? = 1 ]"
    hyperfine "${runs[@]}" "${shell[@]}" --style none --export-json "$json" "$ours" "$peer" \
        >/dev/null
    local rss
    rss=$( { /usr/bin/time -v sh -c "$ours" >/dev/null; } 2>&1 |
        awk -F': ' '/Maximum resident set size/ {print $2}')
    python3 - "$json" "$label" "$target" "$rss" >>"$results" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["results"]
ours, peer = (statistics.median(r["times"]) for r in runs)
ratio = f"{ours / peer:.2f}" if peer > 0 else "-"
print("\t".join([sys.argv[2], f"{ours:.4f}", f"{peer:.4f}", ratio,
                 sys.argv[3], f"{int(sys.argv[4]) / 1024:.1f}"]))
PY
    tail -n 1 "$results" >&2
}

answers() { printf '%b' "$1" >"$work/$2"; }
answers '1\nZanzibar\n\nr\n' ascii-rare
answers '1\nQuetzalcoatl\n\nr\n' ascii-none
answers '1\nZanzibar\nQuetzalcoatl\nn\nr\n' ascii-or
answers '1\n鷹司\n\nr\n' japanese-rare
answers '1\n醍醐\n\nr\n' japanese-none
answers '1\n鷹司\n醍醐\nn\nr\n' japanese-or
answers '7\nqzx\n\nr\n' wide-rare
answers '7\nvvvvv\n\nr\n' wide-none
answers '7\nqzx\nvvvvv\nn\nr\n' wide-or
answers '\nr\n' all

declare -A key=([ascii]=Zanzibar [japanese]=鷹司 [wide]=qzx)
declare -A none=([ascii]=Quetzalcoatl [japanese]=醍醐 [wide]=vvvvv)
for entry in "${sizes[@]}"; do
    kind=${entry%%:*} mib=${entry##*:}
    file=$data/$kind-$mib.csv
    name="$kind ${mib} MiB"
    compare "$name: rare keyword" "<= 1.0" "$program $file < $work/$kind-rare > /dev/null" \
        "rg --no-mmap -c -i -F ${key[$kind]} $file > /dev/null"
    compare "$name: no match" "<= 1.0" "$program $file < $work/$kind-none > /dev/null" \
        "rg --no-mmap -c -i -F ${none[$kind]} $file > /dev/null"
    compare "$name: two keywords, OR" "<= 1.0" "$program $file < $work/$kind-or > /dev/null" \
        "rg --no-mmap -c -i -F -e ${key[$kind]} -e ${none[$kind]} $file > /dev/null"
    if [ "$kind" != wide ]; then
        compare "$name: every record shown" "<= 0.1" \
            "$program $file < $work/all > /dev/null" "mlr --icsv --oxtab cat $file > /dev/null"
    fi
done
compare "start-up: --help, peer: /usr/bin/true (starting a process)" "< 0.002 s" \
    "$program --help" "/usr/bin/true"

if ((big)); then
    for mib in 4 4096; do
        [ -s "$data/ascii-$mib.csv" ] || "$build/bench/make_data" ascii "$data/ascii-$mib.csv" "$mib"
        rss=$( { /usr/bin/time -v sh -c "$program $data/ascii-$mib.csv < $work/ascii-rare >/dev/null"; } \
            2>&1 | awk -F': ' '/Maximum resident set size/ {print $2}')
        awk -v mib="$mib" -v rss="$rss" \
            'BEGIN {printf "peak memory, rare keyword, ascii %s MiB\t\t\t\t\t%.1f\n", mib, rss / 1024}' \
            >>"$results"
    done
fi

printf '\n%s, %s cores, %s\n\n' "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" \
    "$(nproc)" "$(uname -sr)"
printf '| scenario | rowpeek (s) | peer (s) | ratio | target | peak memory (MiB) |\n'
printf '|---|---|---|---|---|---|\n'
awk -F'\t' '{printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6}' "$results"
echo
echo "Peers: rg --no-mmap -c -i -F for searches, mlr --icsv --oxtab cat for showing every record."
echo "Medians of hyperfine runs, page cache warm, output to /dev/null."
