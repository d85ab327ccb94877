#!/usr/bin/env bash
# Checks the manual pages: groff formats both without a single warning (at the usual width
# and at a narrow one), the pages name the program's version, and the commands of the
# examples come out as text that can be copied into a shell.
#
# Usage: test_manual_page.sh SOURCE_DIR VERSION
set -uo pipefail

if (($# != 2)); then
    echo "usage: $0 SOURCE_DIR VERSION" >&2
    exit 2
fi
source=$1
version=$2

if ! command -v groff >/dev/null || ! command -v preconv >/dev/null; then
    echo "FAIL: groff is missing (bash tools/install-build-deps.sh installs groff-base)"
    exit 1
fi

. "$(dirname "$0")/checks.sh"

for page in rowpeek.1 rowpeek.en.1; do
    file="$source/man/$page"
    # -k runs preconv, which reads the pages as UTF-8, as man does.
    for width in "" -rLL=60n; do
        warnings=$(groff -k -ww -z -man -Tutf8 $width "$file" 2>&1)
        if [[ -n "$warnings" ]]; then
            fail "groff warns about $page${width:+ ($width)}:"
            echo "$warnings"
        else
            echo "ok: $page formats without warnings${width:+ ($width)}"
        fi
    done

    th="^\\.TH ROWPEEK 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"rowpeek ${version//./\\.}\" "
    if grep -qE "$th" "$file"; then
        echo "ok: $page names version $version"
    else
        fail "the .TH line of $page does not name \"rowpeek $version\": $(grep '^\.TH' "$file")"
    fi

    # Plain text, without bold or underlining, as a reader would copy it.
    text=$(groff -k -man -Tutf8 -P-cbou "$file" 2>/dev/null)
    for command in \
        "cd /usr/share/doc/rowpeek/examples" \
        "printf '1\\ntanaka\\n\\nr\\n' | rowpeek customers.csv" \
        "iconv -f CP932 -t UTF-8 'sales 2024.csv' > 'sales 2024.utf8.csv'" \
        "iconv -f CP932 -t UTF-8 old.csv > new.csv" \
        "iconv -f (元の文字コード) -t UTF-8 data.csv > data.utf8.csv" \
        "rowpeek -h | --help"; do
        if [[ "$text" == *"$command"* ]]; then
            echo "ok: $page shows: $command"
        else
            fail "$page does not show: $command"
        fi
    done
done

end_of_checks
echo "the manual page checks passed"
