#!/usr/bin/env bash
# Builds and tests the program on an older and a newer Debian release than the one it is made
# on: each in a minimal chroot that debootstrap makes from Debian's archive and that is kept
# in the system's cache directory, so that a second run reuses it. Inside each chroot: the
# build dependencies that release offers (tools/install-build-deps.sh), the whole test
# command (tools/test.sh: optimised build, sanitizers, fuzzing), and the portable program
# made here, checked against the release's own build (packaging/test_portable.sh).
#
# Usage: tools/test_distros.sh [RELEASE...]      (default: bullseye trixie, Debian 11 and 13)
# Needs root (debootstrap, chroot and mount) and debootstrap; the first run of a release
# downloads its base system and build tools.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
releases=("$@")
((${#releases[@]})) || releases=(bullseye trixie)
cache=/var/cache/rowpeek-distros
mirror=http://deb.debian.org/debian
started=$SECONDS

if ((EUID != 0)); then
    echo "test_distros: needs root for debootstrap, chroot and mount" >&2
    exit 1
fi
command -v debootstrap >/dev/null || bash tools/install-build-deps.sh --host

echo "== the portable program =="
archive=$(bash tools/make_portable.sh)
echo "$archive"

mounted=()
unmount_all() {
    local m
    for m in "${mounted[@]}"; do umount -R "$m" 2>/dev/null || umount -lR "$m" 2>/dev/null || true; done
    mounted=()
}
trap unmount_all EXIT

# Makes the base system of `release` in `root` unless a finished one is there; a run that
# was cut short leaves only the unfinished copy, which the next run starts afresh.
make_root() {
    local release=$1 root=$2
    [[ -f "$root/.rowpeek-ready" ]] && return
    rm -rf "$root.new"
    mkdir -p "$cache"
    local script=/usr/share/debootstrap/scripts/$release
    # An older debootstrap may not know a newer release by name; they all build like sid.
    [[ -e "$script" ]] || script=/usr/share/debootstrap/scripts/sid
    debootstrap --variant=minbase "$release" "$root.new" "$mirror" "$script" >"$cache/$release.log"
    rm -rf "$root"
    mv "$root.new" "$root"
    touch "$root/.rowpeek-ready"
}

for release in "${releases[@]}"; do
    echo "== Debian $release =="
    began=$SECONDS
    root=$cache/$release
    make_root "$release" "$root"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    for m in proc dev; do
        if ! mountpoint -q "$root/$m"; then
            if [[ $m == proc ]]; then mount -t proc proc "$root/proc"; else
                mount --rbind /dev "$root/dev"
                mount --make-rslave "$root/dev"
            fi
        fi
        mounted+=("$root/$m")
    done
    # The sources as they stand in this checkout (tracked files), fresh each run; the build
    # trees inside are the release's own and stay between runs. The Unicode data that npm
    # fetched here is left out: the release's npm fetches its own.
    rm -rf "$root/src.new"
    mkdir -p "$root/src.new"
    git ls-files -z | tar --null -T - -cf - | tar -C "$root/src.new" -xf -
    if [[ -d "$root/src/build" ]]; then mv "$root/src/build" "$root/src.new/build"; fi
    rm -rf "$root/src"
    mv "$root/src.new" "$root/src"
    cp "$archive" "$root/src/portable.tar.gz"
    # The AVX-512 versions done in software were tested on this machine's own run.
    environment=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
                 FUZZ_SECONDS="${FUZZ_SECONDS:-10}" SOFTWARE_AVX512=0)
    # Where this machine reaches the npm registry through a proxy with a certificate of its
    # own, the chroot's Node.js is given the same certificate.
    if [[ -f "${NODE_EXTRA_CA_CERTS:-}" ]]; then
        cp "$NODE_EXTRA_CA_CERTS" "$root/etc/host-extra-ca.crt"
        environment+=(NODE_EXTRA_CA_CERTS=/etc/host-extra-ca.crt)
    fi
    chroot "$root" /usr/bin/env -i "${environment[@]}" /bin/bash -c '
        set -euo pipefail
        cd /src
        bash tools/install-build-deps.sh
        echo "$(. /etc/os-release && echo "$PRETTY_NAME"): $(g++ --version | head -n 1), $(cmake --version | head -n 1), $(clang --version | head -n 1)"
        bash tools/test.sh
        echo "== the portable program against this release'"'"'s build =="
        bash packaging/test_portable.sh portable.tar.gz build/release/rowpeek examples'
    unmount_all
    echo "Debian $release: passed in $((SECONDS - began)) s"
done
echo "test_distros: ${releases[*]} passed in $((SECONDS - started)) s"
