#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks to build and test the
# program. Does nothing when everything is there already.
set -euo pipefail
packages=(cmake ninja-build g++ googletest libgtest-dev)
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
