#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and runs lintian on it with
# every check, informational ones included; any tag it prints fails the test.
#
# Usage: test_lintian.sh BUILD_DIR
set -uo pipefail

if (($# != 1)); then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$1

for tool in cpack lintian; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is missing (bash tools/install-build-deps.sh installs it)"
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rowpeek-lintian.XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
shopt -s nullglob
debs=("$work"/*.deb)
if ((${#debs[@]} != 1)); then
    echo "FAIL: expected one .deb, found ${#debs[@]}"
    exit 1
fi

# lintian says that running as root is not recommended, and older releases count the hints
# the package overrides; neither note is about the package. (An override that no longer
# applies is a tag of its own, and fails the test.)
lintian --pedantic -I "${debs[0]}" >"$work/lintian.log" 2>&1
status=$?
tags=$(grep -Ev 'running with root privileges|^N: [0-9]+ hints? overridden( \([0-9]+ info\))?$' \
    "$work/lintian.log")
if [[ -n "$tags" || $status -ne 0 ]]; then
    echo "$tags"
    echo "FAIL: lintian --pedantic -I reports the package (status $status)"
    exit 1
fi
echo "ok: lintian --pedantic -I prints nothing for $(basename "${debs[0]}")"
