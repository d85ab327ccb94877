#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks to build and test the
# program. Does nothing when everything is there already.
set -euo pipefail
# dpkg-dev (dpkg-shlibdeps), groff-base, gzip and lintian serve the package and manual page
# tests; the end-to-end tests run the conversion commands the program suggests with iconv
# (libc-bin, part of every Debian system).
packages=(cmake ninja-build g++ googletest libgtest-dev dpkg-dev groff-base gzip lintian)
# fuzz: clang++ with libFuzzer and its sanitizer runtimes, for fuzz/run.sh.
packages+=(clang libclang-rt-14-dev)
# The tests' failing file system: FUSE's library and headers, found through pkg-config, and
# fusermount3 to unmount it.
packages+=(libfuse3-dev fuse3 pkg-config)
# Node.js and npm run the Unicode generator's check of the committed tables; gcovr turns the
# coverage build's counts into the report of tools/coverage.sh. A Node.js that brings its own
# npm conflicts with Debian's npm package, so npm is asked for only when the command is missing.
packages+=(gcovr)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The Unicode character data the generator reads, at the version the lock file pins.
tools=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$tools/node_modules/@unicode/unicode-13.0.0" ]; then
    (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error)
fi
