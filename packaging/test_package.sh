#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree into a temporary folder and
# checks what a user gets from it: the control fields, the files with their owners and
# modes, the manual pages as man finds and shows them, the example file, and the unpacked
# program answering --help and the manual page's scripted search.
#
# Usage: test_package.sh BUILD_DIR SOURCE_DIR VERSION
set -uo pipefail

if (($# != 3)); then
    echo "usage: $0 BUILD_DIR SOURCE_DIR VERSION" >&2
    exit 2
fi
build=$1
source=$2
version=$3

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps gzip cmp man; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is missing (bash tools/install-build-deps.sh installs it)"
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rowpeek-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/checks.sh"

# ---------------------------------------------------------------------------------------------
# Building the package

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
shopt -u nullglob
if ((${#debs[@]} != 1)); then
    cat "$work/cpack.log"
    echo "FAIL: expected one .deb, found ${#debs[@]}"
    exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
expect_equal "file name" "rowpeek_${version}_${arch}.deb" "$(basename "$deb")"

echo "--- dpkg-deb -I"
dpkg-deb -I "$deb"
echo "---"

# ---------------------------------------------------------------------------------------------
# Control fields

field() { dpkg-deb -f "$deb" "$1"; }
expect_equal "Package" rowpeek "$(field Package)"
expect_equal "Version" "$version" "$(field Version)"
expect_equal "Architecture" "$arch" "$(field Architecture)"
expect_equal "Section" utils "$(field Section)"
maintainer=$(field Maintainer)
[[ "$maintainer" == *"<"*"@"*">" ]]
report $? "Maintainer" "Maintainer is not a name with an address: [$maintainer]"
# Computed by dpkg-shlibdeps: the program needs at least the C library, and no version newer
# than this system has, so that the package installs on the release it was built on.
depends=$(field Depends)
[[ "$depends" == *libc6* ]]
report $? "Depends" "Depends does not name libc6, so the dependencies were not computed: [$depends]"
too_new=
while read -r name relation minimum; do
    [[ -n "$relation" ]] || continue
    installed=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null)
    dpkg --compare-versions "$installed" "${relation#(}" "${minimum%)}" ||
        too_new+="$name $relation $minimum "
done < <(tr ',' '\n' <<<"$depends")
expect_equal "Depends asks for nothing newer than this system has" "" "$too_new"
description=$(field Description)
synopsis=${description%%$'\n'*}
[[ -n "$synopsis" && "$description" == *$'\n'* ]]
report $? "Description has a synopsis" \
    "Description lacks a synopsis or an extended part: [$description]"
[[ "$description" == *"search"* && "$description" == *"検索"* ]]
report $? "Description in English and Japanese" \
    "Description is not in both English and Japanese: [$description]"

# ---------------------------------------------------------------------------------------------
# Files: exactly the program, the two manual pages, the copyright file, the changelog, the
# example file and the lintian overrides, owned by root, with the usual modes

listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | sort)
expect_equal "files, owners and modes" \
    "-rw-r--r-- root/root ./usr/share/doc/rowpeek/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/rowpeek/copyright
-rw-r--r-- root/root ./usr/share/doc/rowpeek/examples/customers.csv
-rw-r--r-- root/root ./usr/share/lintian/overrides/rowpeek
-rw-r--r-- root/root ./usr/share/man/ja/man1/rowpeek.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/rowpeek.1.gz
-rwxr-xr-x root/root ./usr/bin/rowpeek" "$files"
odd_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}' <<<"$listing")
expect_equal "directories are drwxr-xr-x root/root" "" "$odd_dirs"

root="$work/root"
if ! dpkg-deb -x "$deb" "$root"; then
    echo "FAIL: dpkg-deb -x could not unpack the package"
    exit 1
fi

# The pages are the ones in man/, compressed without a file name or time stamp, so that the
# same page always gives the same bytes.
for page in "man1/rowpeek.1.gz:rowpeek.en.1" "ja/man1/rowpeek.1.gz:rowpeek.1"; do
    packed="$root/usr/share/man/${page%%:*}"
    original="$source/man/${page##*:}"
    if ! gzip -t "$packed" 2>/dev/null; then
        fail "${page%%:*} is not a gzip file"
        continue
    fi
    gzip -dc "$packed" | cmp -s - "$original"
    report $? "${page%%:*} is man/${page##*:}" "${page%%:*} differs from man/${page##*:}"
    # Byte 3 holds the flags (bit 3: a file name follows); bytes 4 to 7 the time stamp.
    header=$(od -An -tx1 -j3 -N5 "$packed" | tr -d ' \n')
    expect_equal "${page%%:*} has no name or time stamp" "0000000000" "$header"
done

# man shows the English page by default and the Japanese one in a Japanese locale (-L stands
# for the locale, which this system need not have), as with the pages Debian translates.
man_dir="$root/usr/share/man"
for lookup in "C:man1" "en_US.UTF-8:man1" "ja:ja/man1" "ja_JP.UTF-8:ja/man1"; do
    expect_equal "man -L ${lookup%%:*} finds ${lookup##*:}/rowpeek.1.gz" \
        "$man_dir/${lookup##*:}/rowpeek.1.gz" \
        "$(MANPATH="$man_dir" man -L "${lookup%%:*}" -w rowpeek 2>/dev/null)"
done
# Each installed page, shown by man as a reader sees it at 80 columns in a UTF-8 locale:
# without a warning from groff (all of them on), with its NAME section in its own language,
# and with its examples run in the folder where the package puts the example file.
for page in "man1:NAME:rowpeek - search a UTF-8 CSV file" \
    "ja/man1:名前:rowpeek - UTF-8 の CSV ファイルを列とキーワードで検索し"; do
    IFS=: read -r dir heading summary <<<"$page"
    shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l "$man_dir/$dir/rowpeek.1.gz" \
        2>"$work/man.err" | tr -s ' ')
    expect_equal "man shows $dir/rowpeek.1.gz without warnings" "" "$(cat "$work/man.err")"
    # Line 1 is the page header; the first line after it that starts in column 1 is the
    # first section heading, and the next line that is not empty, its text.
    expect_equal "$dir/rowpeek.1.gz opens with $heading" "$heading" \
        "$(awk 'NR > 1 && /^[^ ]/ {print; exit}' <<<"$shown")"
    name_line=$(awk 'NR > 1 && /^[^ ]/ {found = 1; next} found && NF {sub(/^ /, ""); print; exit}' \
        <<<"$shown")
    [[ "$name_line" == "$summary"* ]]
    report $? "$heading says: $summary" "$heading of $dir/rowpeek.1.gz says [$name_line]"
    folder=$(grep -m 1 -o 'cd /[^ ]*' <<<"$shown")
    folder=${folder#cd }
    [[ -n "$folder" && -f "$root$folder/customers.csv" ]]
    report $? "the examples of $dir/rowpeek.1.gz run where the package puts customers.csv" \
        "the examples of $dir/rowpeek.1.gz run in [$folder], which holds no customers.csv"
done

# The copyright file is packaging/copyright: MIT (Expat) for the program, the Unicode licence
# for the tables derived from the Unicode Character Database.
doc="$root/usr/share/doc/rowpeek"
cmp -s "$doc/copyright" "$source/packaging/copyright"
report $? "copyright is packaging/copyright" "copyright differs from packaging/copyright"
for license in Expat Unicode-3.0; do
    grep -q "^License: $license\$" "$doc/copyright"
    report $? "copyright carries the $license licence" "copyright lacks License: $license"
done
# The changelog's newest entry is this version, compressed like the manual pages.
top=$(gzip -dc "$doc/changelog.gz" 2>/dev/null | head -n 1)
expect_equal "changelog names this version first" "rowpeek ($version)" "${top%% unstable*}"
expect_equal "changelog.gz has no name or time stamp" "0000000000" \
    "$(od -An -tx1 -j3 -N5 "$doc/changelog.gz" | tr -d ' \n')"
# The example file is examples/customers.csv as it stands, uncompressed, to be searched.
cmp -s "$doc/examples/customers.csv" "$source/examples/customers.csv"
report $? "examples/customers.csv is examples/customers.csv" \
    "examples/customers.csv differs from the one in the sources"

# ---------------------------------------------------------------------------------------------
# The unpacked program

program="$root/usr/bin/rowpeek"
help_text=$'\nUTF8のcsvファイルをキーワードで検索して表示するプログラムです。
SHIFT-JIS のファイルはエラーが出て表示できません。
書式 rowpeek ファイル名
取り扱える csv ファイルの仕様：
　項目数（列数）の最大値は50です。
　ファイルの文字コードは UTF8 のみです。
更新日： 2021/03/31'
output=$("$program" --help </dev/null 2>"$work/help.err")
status=$?
expect_equal "--help exit status" 0 "$status"
expect_equal "--help text" "$help_text" "$output"
expect_equal "--help writes nothing on standard error" "" "$(cat "$work/help.err")"

# The manual page's example, run where it says, on the installed example file.
output=$(cd "$doc/examples" && printf '1\ntanaka\n\nr\n' | "$program" customers.csv \
    2>"$work/search.err")
status=$?
expect_equal "search exit status" 0 "$status"
[[ "$output" == *"1 氏名 : Tanaka Yuki"* ]]
report $? "the search finds Tanaka Yuki" "the search output lacks '1 氏名 : Tanaka Yuki'"
expect_equal "records shown" 1 "$(grep -c '^0 番号 : ' <<<"$output")"
[[ "$output" == *"検索が終了しました！！"* ]]
report $? "the end message follows" "the search output lacks the end message"
expect_equal "the search writes nothing on standard error" "" "$(cat "$work/search.err")"

end_of_checks
echo "the package checks passed"
