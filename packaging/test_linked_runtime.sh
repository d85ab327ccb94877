#!/usr/bin/env bash
# The program carries the parts of the C++ standard library it uses, so that it starts without
# loading the shared one. That must not make it need a newer C library than it needed with the
# shared one: the same program linked with the shared library, and that library itself, show
# what that was.
#
# Usage: test_linked_runtime.sh PROGRAM REFERENCE
set -uo pipefail

if (($# != 2)); then
    echo "usage: $0 PROGRAM REFERENCE" >&2
    exit 2
fi
program=$1
reference=$2
. "$(dirname "$0")/checks.sh"

needed() { readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
newest_glibc() { objdump -T "$1" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1; }

libraries=$(needed "$program" | tr '\n' ' ')
[[ "$libraries" != *libstdc++* ]]
report $? "the program does not load the shared C++ library" \
    "the program still needs libstdc++: [$libraries]"
library=$(ldd "$reference" | sed -n 's/.*libstdc++[^ ]* => \([^ ]*\) .*/\1/p')
[[ -f "$library" ]]
report $? "the reference loads the shared C++ library ($library)" \
    "the reference loads no libstdc++ that can be found"
ours=$(newest_glibc "$program")
[[ -n "$ours" ]]
report $? "the program names the C library versions it needs" "no GLIBC version found"
before=$(printf '%s\n%s\n' "$(newest_glibc "$reference")" "$(newest_glibc "$library")" | sort -V |
    tail -n 1)
newer=$(printf '%s\n%s\n' "$ours" "$before" | sort -V | tail -n 1)
expect_equal "the newest C library version needed ($ours) is no newer than before ($before)" \
    "$before" "$newer"
end_of_checks
