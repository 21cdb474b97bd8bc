#!/usr/bin/env bash
# Target side of the mipsel cross build: adds the mipsel architecture to apt and
# unpacks the packages of mipsel-target.txt into build/mipsel-sysroot, where
# cmake/toolchain-mipsel.cmake looks for target libraries. Idempotent; quiet
# when all is there.
#
# The packages are unpacked rather than installed as <name>:mipsel: the
# mipsel builds of Multi-Arch libraries seldom match the versions installed
# natively (mipsel gets no security builds), and dpkg will only take both at
# one version, so installing them would drag the native system along.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    tm_sudo dpkg --add-architecture mipsel
    tm_sudo apt-get update -q >/dev/null
fi

sysroot="$TM_ROOT/build/mipsel-sysroot"
stamps="$sysroot/.unpacked"
missing=()
names=()
for p in $(tm_packages "$TM_ROOT/scripts/deps/mipsel-target.txt"); do
    [ -e "$stamps/${p%%:*}" ] && continue
    missing+=("${p%%:*}")
    # Architecture-independent packages are named <name>:all in the list.
    case "$p" in *:*) names+=("$p") ;; *) names+=("$p:mipsel") ;; esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "unpacking for mipsel: ${missing[*]}"
debs="$(mktemp -d)"
trap 'rm -rf "$debs"' EXIT
# apt drops root for downloads and needs a folder its user may write.
chmod 777 "$debs"
if ! (cd "$debs" && apt-get download -q "${names[@]}" >/dev/null 2>&1); then
    tm_sudo apt-get update -q >/dev/null
    (cd "$debs" && apt-get download -q "${names[@]}" >/dev/null)
fi
mkdir -p "$stamps"
for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$sysroot"
done
# Links such as usr/lib/mipsel-linux-gnu/libz.so -> /lib/... must stay inside.
find "$sysroot" -type l -lname '/*' | while read -r link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$(readlink "$link")")" "$link"
done
for p in "${missing[@]}"; do touch "$stamps/$p"; done
