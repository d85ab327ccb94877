# What the packaging tests share: counting failed checks, saying each check's outcome, and
# ending with the count. Sourced, not run.
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
report() {  # status of a test, what passed, what failed
    if (($1 == 0)); then
        ok "$2"
    else
        fail "$3"
    fi
}
expect_equal() {  # what, expected, actual
    if [[ "$2" == "$3" ]]; then
        ok "$1"
    else
        fail "$1: expected [$2], got [$3]"
    fi
}
# Exits 1 when any check failed.
end_of_checks() {
    if ((failures)); then
        echo "$failures check(s) failed"
        exit 1
    fi
}
