#!/usr/bin/env bash
# Checks the portable archive that tools/make_portable.sh makes: its files (the manual pages
# being the ones in man/, English as rowpeek.1 and Japanese as rowpeek.ja.1); a program that
# names no interpreter and no library; and, run on this system, output byte for byte the
# same as the normal build's on the same answers, with the same exit status.
#
# Usage: test_portable.sh ARCHIVE NORMAL_PROGRAM EXAMPLES_DIR
set -uo pipefail

if (($# != 3)); then
    echo "usage: $0 ARCHIVE NORMAL_PROGRAM EXAMPLES_DIR" >&2
    exit 2
fi
archive=$(realpath "$1")
normal=$(realpath "$2")
examples=$(realpath "$3")
. "$(dirname "$0")/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/rowpeek-portable.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xzf "$archive" -C "$work" || { echo "FAIL: cannot unpack $archive"; exit 1; }
top=$(tar -tzf "$archive" | head -n 1)
top=${top%%/*}
listing=$(cd "$work" && find "$top" -type f | sort)
expected=$(printf '%s\n' LICENSE LICENSE.Unicode README examples/customers.csv rowpeek rowpeek.1 \
    rowpeek.ja.1 | sed "s|^|$top/|")
[[ "$listing" == "$expected" ]] && ok "the archive holds $(echo $expected | wc -w) files" ||
    fail "the archive holds [$listing]"
sources=$(cd "$(dirname "$0")/.." && pwd)
for file in rowpeek.1:man/rowpeek.en.1 rowpeek.ja.1:man/rowpeek.1 \
    examples/customers.csv:examples/customers.csv; do
    cmp -s "$work/$top/${file%%:*}" "$sources/${file##*:}" && ok "${file%%:*} is ${file##*:}" ||
        fail "${file%%:*} differs from ${file##*:}"
done
program=$work/$top/rowpeek
[[ -x "$program" ]] || { echo "FAIL: the archive holds no program"; exit 1; }

# No interpreter, no needed library: the kernel starts it as it is.
if readelf -lW "$program" | grep -q 'INTERP'; then fail "the program names an interpreter"; else
    ok "no interpreter"; fi
if readelf -dW "$program" | grep -q '(NEEDED)'; then fail "the program needs a library"; else
    ok "no needed library"; fi
# Newer versions of file say "static-pie linked"; older ones call it dynamically linked, but
# neither names an interpreter.
description=$(file -b "$program")
[[ "$description" == ELF*executable* && "$description" != *interpreter* ]] &&
    ok "file sees an executable without an interpreter" || fail "file says [$description]"

# The same runs with both programs, in a folder of their own with the example and a file that
# is not UTF-8.
cp "$examples/customers.csv" "$work/customers.csv"
printf 'id,name\n1,\xff\n' >"$work/latin.csv"
compare() {  # what, answers, arguments...
    local what=$1 answers=$2
    shift 2
    local a b
    a=$(cd "$work" && printf "$answers" | "$normal" "$@" 2>&1; echo "status $?")
    b=$(cd "$work" && printf "$answers" | "$program" "$@" 2>&1; echo "status $?")
    [[ "$a" == "$b" ]] && ok "same output: $what" || fail "output differs: $what"
}
compare "a search" '1\ntanaka\n\nr\n' customers.csv
compare "two keywords, OR" '3\npartners\nｓｍｉｔｈ\nn\nr\n' customers.csv
compare "every record" '\n\n\nr\n' customers.csv
compare "the help" '' --help
compare "no argument" ''
compare "a missing file" '' missing.csv
compare "a file that is not UTF-8" '\n\n' latin.csv

end_of_checks
