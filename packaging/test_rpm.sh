#!/usr/bin/env bash
# Builds the RPM from a configured and built tree and checks it: the tags a Red Hat system
# shows, the files (and no standard directory owned), and rpmlint, which must report no
# error but the missing signature: a local build is not signed.
#
# Usage: test_rpm.sh BUILD_DIR VERSION
# Exits 77 (skipped) where rpmbuild or rpmlint is missing.
set -uo pipefail

if (($# != 2)); then
    echo "usage: $0 BUILD_DIR VERSION" >&2
    exit 2
fi
build=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)

for tool in cpack rpmbuild rpmlint; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is missing (bash tools/install-build-deps.sh installs rpm and rpmlint)"
        exit 77
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rowpeek-rpm.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"

if ! cpack -G RPM --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the RPM"
    exit 1
fi
rpm=$work/rowpeek-$version-1.$(uname -m).rpm
[[ -f "$rpm" ]] || { ls "$work"; echo "FAIL: no $rpm"; exit 1; }

tag() { rpm -qp --qf "%{$1}" "$rpm" 2>/dev/null; }
expect_equal "Name" rowpeek "$(tag NAME)"
expect_equal "Version" "$version" "$(tag VERSION)"
expect_equal "License" MIT "$(tag LICENSE)"
expect_equal "Summary" "Interactive keyword search in UTF-8 CSV files" "$(tag SUMMARY)"
[[ "$(tag PACKAGER)" == *"<"*"@"*">" ]] || fail "Packager is not a name with an address"
[[ "$(tag DESCRIPTION)" == *"search"* && "$(tag DESCRIPTION)" == *"検索"* ]] ||
    fail "Description is not in both English and Japanese"

# The files: the program, the manual pages compressed (English the default, Japanese under
# ja), the licence, the changelog and the example file; no directory that the system owns,
# and nothing for Debian's package checker.
files=$(rpm -qlp "$rpm" | grep -v '^/usr/lib/\.build-id')
expect_equal "files" "/usr/bin/rowpeek
/usr/share/doc/rowpeek
/usr/share/doc/rowpeek/changelog.gz
/usr/share/doc/rowpeek/copyright
/usr/share/doc/rowpeek/examples
/usr/share/doc/rowpeek/examples/customers.csv
/usr/share/man/ja/man1/rowpeek.1.gz
/usr/share/man/man1/rowpeek.1.gz" "$files"

# rpmlint with what it is told of the Red Hat family (packaging/rpmlintrc.toml). Its warning
# that the program has no manual page comes from a fault of rpmlint 2.4, which files the
# pages it finds under their section instead of their name; it is a warning, not an error.
rpmlint -c "$here/rpmlintrc.toml" "$rpm" >"$work/rpmlint.log" 2>&1
errors=$(grep ': E: ' "$work/rpmlint.log" | grep -v ': E: no-signature$')
if [[ -n "$errors" ]]; then
    cat "$work/rpmlint.log"
    fail "rpmlint reports errors"
else
    echo "ok: rpmlint reports no error but the missing signature"
fi

end_of_checks
