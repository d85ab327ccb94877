#!/usr/bin/env bash
# The program carries the parts of the C++ standard library it uses, so that it starts without
# loading the shared one. That must not make it need a newer C library than its own code does:
# the same program linked with the shared C++ library shows what that is (the shared library's
# own needs are not the program's symbols).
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
[[ "$(needed "$reference" | tr '\n' ' ')" == *libstdc++* ]]
report $? "the reference loads the shared C++ library" "the reference does not load libstdc++"
ours=$(newest_glibc "$program")
theirs=$(newest_glibc "$reference")
[[ -n "$ours" ]]
report $? "the program names the C library versions it needs" "no GLIBC version found"
newer=$(printf '%s\n%s\n' "$ours" "$theirs" | sort -V | tail -n 1)
expect_equal "the newest C library version needed ($ours) is the one without it" "$theirs" "$newer"
end_of_checks
