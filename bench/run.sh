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

if ! command -v rg >/dev/null || ! [ -x /usr/bin/time ]; then
    echo "installing the peer and time" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq ripgrep time >/dev/null
fi
bash tools/install-build-deps.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROWPEEK_TESTS=OFF \
    -DROWPEEK_BENCH=ON >/dev/null
cmake --build "$build" -j 2 >/dev/null
program=$PWD/$build/rowpeek
bounds=$PWD/$build/bench/bounds

data=${ROWPEEK_BENCH_DATA:-${TMPDIR:-/tmp}/rowpeek-bench}
mkdir -p "$data"
if ((quick)); then
    sizes=(ascii:64 japanese:64 japanese-quoted:64 japanese-lines:64 wide:64)
    runs=(5 1)
else
    sizes=(ascii:1024 japanese:256 japanese-quoted:256 japanese-lines:256 wide:256)
    runs=(21 2)
fi
for entry in "${sizes[@]}"; do
    kind=${entry%%:*} mib=${entry##*:}
    file=$data/$kind-$mib-v3.csv
    [ -s "$file" ] || "$build/bench/make_data" "$kind" "$file" "$mib"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$work/results.tsv
: >"$results"

# One row: a scenario, then what our run reads on standard input, then our command and the
# peer's, each after "--". The two are run in turn, run for run (bench/compare.py); the row
# is printed as soon as it is measured, and the table at the end.
compare() {
    local label=$1 target=$2
    shift 2
    python3 bench/compare.py "${runs[@]}" "$label" "$target" "$@" | tee -a "$results" >&2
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
# Keywords common in a column other than the chosen one: every ASCII e-mail address holds an x,
# one Japanese e-mail address in eight the romaji yoshida, one memo in eleven 契約更新; zzqxj
# matches nothing, but its rarest letters stand in every address (example.jp).
answers '1\nx\n\nr\n' ascii-elsewhere
answers '1\nyoshida\n\nr\n' japanese-romaji-elsewhere
answers '1\n契約更新\n\nr\n' japanese-kanji-elsewhere
answers '1\nzzqxj\n\nr\n' japanese-letters-elsewhere
# The same in a file that quotes every field, as spreadsheets write them: a quote stands before
# every keyword.
answers '1\nyoshida\n\nr\n' japanese-quoted-romaji-elsewhere
answers '1\n契約更新\n\nr\n' japanese-quoted-kanji-elsewhere
# Keywords that match most records, every one shown after r: example is in every e-mail
# address, a in most names.
answers '2\nexample\n\nr\n' ascii-every
answers '1\na\n\nr\n' ascii-most
# A keyword in its own column of one record in eleven, and of one in two, every match shown
# after r: the fields tested hold characters that are not ASCII.
answers '6\n契約更新\n\nr\n' japanese-kanji-memo
answers '5\n株式会社\n\nr\n' japanese-kanji-company
answers '\nr\n' all

declare -A show_all_target=([ascii]="<= 4" [japanese]="<= 4" [japanese-lines]="<= 4" [wide]="<= 10")
for entry in "${sizes[@]}"; do
    kind=${entry%%:*} mib=${entry##*:}
    file=$data/$kind-$mib-v3.csv
    name="$kind ${mib} MiB"
    # A search: the label, our answers, then the peer's keywords; TARGET, when set, replaces
    # the usual ratio.
    search() {
        compare "$name: $1" "${TARGET:-<= 1.0}" "$work/$kind-$2" -- "$program" "$file" \
            -- rg --no-mmap -c -i -F "${@:3}" "$file"
    }
    # A search whose matches are shown one after another, against reading the file.
    shown() {
        compare "$name: $1" "<= 6" "$work/$kind-$2" -- "$program" "$file" -- cat "$file"
    }
    case $kind in
        ascii)
            search "rare keyword" rare Zanzibar
            search "no match" none Quetzalcoatl
            search "two keywords, OR" or -e Zanzibar -e Quetzalcoatl
            # rg has no AND within a line; its search for the first keyword is the least an
            # AND search must do.
            search "two keywords, AND" and Zanzibar
            # rg counts the lines that hold an x anywhere: nearly all, as we test nearly all.
            TARGET="<= 1.5" search "x in every other column's addresses, column 1" elsewhere x
            shown "example in every record, column 2, r" every
            shown "a in most records, column 1, r" most
            ;;
        japanese)
            search "kanji keyword (東海林)" kanji 東海林
            search "full-width keyword (ｓｍｉｔｈ)" full-width ｓｍｉｔｈ
            search "no match" none 醍醐
            search "two keywords, OR" or -e 東海林 -e 醍醐
            search "romaji in the addresses only (yoshida)" romaji-elsewhere yoshida
            search "kanji in the memos only (契約更新)" kanji-elsewhere 契約更新
            search "rare letters common in the addresses (zzqxj)" letters-elsewhere zzqxj
            shown "契約更新 in one memo in eleven, column 6, r" kanji-memo
            shown "株式会社 in one company name in two, column 5, r" kanji-company
            ;;
        japanese-quoted)
            search "romaji in the addresses only (yoshida)" romaji-elsewhere yoshida
            search "kanji in the memos only (契約更新)" kanji-elsewhere 契約更新
            # Its other rows would repeat the Japanese file's.
            continue
            ;;
        japanese-lines)
            # Each record spans two lines; showing them is what goes another way.
            compare "$name: every record shown" "${show_all_target[$kind]}" "$work/all" \
                -- "$program" "$file" -- cat "$file"
            continue
            ;;
        wide)
            search "rare keyword" rare qzx
            search "no match" none vvvvv
            search "two keywords, OR" or -e qzx -e vvvvv
            ;;
    esac
    compare "$name: every record shown" "${show_all_target[$kind]}" "$work/all" \
        -- "$program" "$file" -- cat "$file"
    # Bounds: the work every run must do, alone, against the same peers. No search can take
    # less than reading the file and checking that its lines are UTF-8, and no showing of
    # records less than reading it, the first pass and the marks that cut the records.
    if [ "$kind" = japanese ]; then
        compare "$name: bound: reading and the UTF-8 check, against a search (醍醐)" - - \
            -- "$bounds" check "$file" -- rg --no-mmap -c -i -F 醍醐 "$file"
        compare "$name: bound: reading and the first pass, against a search (醍醐)" - - \
            -- "$bounds" first-pass "$file" -- rg --no-mmap -c -i -F 醍醐 "$file"
    fi
    compare "$name: bound: reading, the first pass and the marks, against reading" - - \
        -- "$bounds" marks "$file" -- cat "$file"
done

compare "start-up: --help, peer: /usr/bin/true (starting a process)" "< 0.002 s" - \
    -- "$program" --help -- /usr/bin/true

if ((big)); then
    for mib in 4 4096; do
        file=$data/ascii-$mib-v3.csv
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
printf '| scenario | rowpeek (s) | peer (s) | ratio | ratios of the runs | target | met | peak memory (MiB) |\n'
printf '|---|---|---|---|---|---|---|---|\n'
awk -F'\t' '{printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7, $8}' \
    "$results"
echo
echo "Peers: rg --no-mmap -c -i -F for searches, cat FILE > /dev/null for showing every record."
echo "Medians of ${runs[0]} runs each, ours and the peer's in turn (each pair on one processor, the"
echo "pairs taking turns over the processors), after ${runs[1]} of each to warm up; the ratio is the"
echo "median of the ratios of the runs side by side. Page cache warm, output to /dev/null; peak"
echo "memory must stay below 16 MiB. A bound (target -) is bench/bounds doing a part of the"
echo "work alone: what no search, or no showing of records, can go below."
