#!/usr/bin/env bash
# Installs, from the packages of the Debian release this machine runs (11, 12 and 13 are
# tested), whatever it lacks to build and test the program. Does nothing when everything is
# there already. Where a package's name carries a version (the clang runtime), the one this
# release offers is taken; a part that only an optional step needs and that this release
# cannot give (gcovr, a recent enough Node.js) is skipped with a word on why.
#
# Usage: tools/install-build-deps.sh [--host]
#   --host  also what only the development machine needs: the RPM tools, and debootstrap
#           for tools/test_distros.sh
set -euo pipefail
host=false
[[ "${1:-}" == --host ]] && host=true

export DEBIAN_FRONTEND=noninteractive
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
# The package lists, read once and only when something is to be looked up or installed.
lists_read=false
read_lists() {
    $lists_read || apt-get update -qq
    lists_read=true
}
# True when this release has a package of that name.
offered() {
    read_lists
    [[ -n "$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *\([^(]\)/\1/p')" ]]
}
# The N of the clang-N that this release's clang stands for.
clang_version() {
    apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1
}

# The optimised build and its tests: compiler, CMake and Ninja, GoogleTest; dpkg-dev
# (dpkg-shlibdeps), groff-base, gzip, man-db and lintian for the package and manual page
# tests; file and binutils (readelf) for the portable program's test. The end-to-end tests run
# the conversion commands the program suggests with iconv (libc-bin, part of every Debian
# system).
packages=(cmake ninja-build g++ googletest libgtest-dev dpkg-dev groff-base gzip man-db lintian
          file binutils)
# The tests' failing file system: FUSE's library and headers, found through pkg-config, and
# fusermount3 to unmount it.
packages+=(libfuse3-dev fuse3 pkg-config)
# fuzz/run.sh: clang++ with libFuzzer and the sanitizer runtimes. From clang 14 on, Debian
# ships those runtimes apart, in libclang-rt-N-dev for clang N; before, clang-N brought them.
packages+=(clang)
$host && packages+=(rpm rpmlint debootstrap)

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
version=$(clang_version)
[[ -n "$version" ]] || { read_lists; version=$(clang_version); }
if [[ -n "$version" ]] && ! installed "libclang-rt-$version-dev" &&
    offered "libclang-rt-$version-dev"; then
    missing+=("libclang-rt-$version-dev")
fi
# gcovr turns the coverage build's counts into tools/coverage.sh's report.
if ! installed gcovr; then
    if offered gcovr; then
        missing+=(gcovr)
    else
        echo "skipping gcovr: this release has no package of it (only tools/coverage.sh needs it)"
    fi
fi
# Node.js and npm run the Unicode generator's check of the committed tables. A Node.js that
# brings its own npm conflicts with Debian's npm package, so npm is asked for only when the
# command is missing.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    read_lists
    # dpkg's progress is long; it is shown only when the installation fails.
    log=$(mktemp)
    if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
fi

# The Unicode character data the generator reads, at the version the lock file pins. An npm
# too old to read the lock file cannot serve; tools/test.sh then skips the check and says so.
tools=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$tools/node_modules/@unicode/unicode-13.0.0" ]; then
    if ! (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error); then
        echo "skipping the Unicode data: npm ci failed with npm $(npm --version 2>/dev/null)"
    fi
fi
