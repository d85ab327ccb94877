#!/usr/bin/env bash
# Builds the portable program, one static-pie executable that runs on any x86-64 Linux, and
# packs it with both manual pages (rowpeek.1 in English, as the package has it by default,
# and rowpeek.ja.1 in Japanese), the example file the pages' examples search, the licences
# and a short README into build/portable/rowpeek-VERSION-x86_64-linux.tar.gz. Prints the
# archive's path.
#
# Usage: tools/make_portable.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/portable

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROWPEEK_PORTABLE=ON \
    -DROWPEEK_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target rowpeek >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=rowpeek-$version-$(uname -m)-linux
stage=$build/$name
rm -rf "$stage"
mkdir -p "$stage"
# Stripped as Debian strips its programs: no symbols, no notes, no compiler comment.
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
    -o "$stage/rowpeek" "$build/rowpeek"
install -m 644 man/rowpeek.en.1 "$stage/rowpeek.1"
install -m 644 man/rowpeek.1 "$stage/rowpeek.ja.1"
install -m 644 LICENSE LICENSE.Unicode "$stage/"
install -m 755 -d "$stage/examples"
install -m 644 examples/customers.csv "$stage/examples/"
install -m 644 packaging/portable-README "$stage/README"
# The same sources give the same archive: fixed order, owner and time.
mtime=$(git log -1 --format=%ct 2>/dev/null || echo 0)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
    -C "$build" -cf - "$name" | gzip -9n >"$build/$name.tar.gz"
echo "$build/$name.tar.gz"
