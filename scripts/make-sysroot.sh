#!/usr/bin/env bash
# Makes the sysroot that a cross build links against, from Debian 12's own
# packages for that architecture:
#   scripts/make-sysroot.sh [ARCH [DIR]]      (ARCH armhf or arm64)
# The packages are fetched with `apt-get download` and unpacked with `dpkg -x`,
# never installed: libyaml-cpp-dev and libsasl2-dev cannot be installed for two
# architectures at once, and the machine's own libraries stay as they are. apt
# works on a private state folder (lists, cache) for ARCH alone, so the machine
# needs no foreign architecture either; that folder is kept for the next
# clone (scripts/cross-apt.sh).
#
# Idempotent: a sysroot made from the same package list is left as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-armhf}
sysroot=${2:-$root/sysroot/$arch}

# What the tree's CMake files look for, and the C and C++ runtime; apt adds
# the libraries each of them needs.
packages=(
  libc6-dev libstdc++-12-dev linux-libc-dev
  libboost-dev libboost-program-options-dev libboost-thread-dev libboost-context-dev
  libboost-filesystem-dev libboost-regex-dev libboost-date-time-dev
  libssl-dev libsqlite3-dev libthrift-dev libmemcached-dev libhiredis-dev
  libcurl4-openssl-dev libjsoncpp-dev libpugixml-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libsystemd-dev
)
# Tools and Debian's own machinery that a library names but a link never needs.
skip='^(debconf|dpkg|perl-base|tar|coreutils|bash|sensible-utils|tzdata|install-info|readline-common|libc-dev-bin|gcc-12|cpp-12|binutils.*|g\+\+-12|libcrypt-dev|rpcsvc-proto|mawk|base-files|.*-bin|.*-doc|ucf|init-system-helpers|debianutils|lsb-base|sysvinit-utils|adduser|passwd|login)$'

stamp=$sysroot/.packages
want=$(printf '%s\n' "$arch" "${packages[@]}")
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

source "$root/scripts/cross-apt.sh"
echo "making the $arch sysroot in $sysroot"
cross_apt_init "$arch"

# The packages and everything they depend on, for ARCH (Multi-Arch: foreign
# tools come out as plain names and are skipped above).
mapfile -t closure < <(apt-cache "${cross_apt_opts[@]}" depends --recurse --no-recommends --no-suggests \
  --no-conflicts --no-breaks --no-replaces --no-enhances "${packages[@]}" |
  grep -E '^[a-z0-9]' | grep -Ev "$skip" | sort -u)
echo "${#closure[@]} packages"
mapfile -t debs < <(cross_apt_fetch "${closure[@]}")

rm -rf "$sysroot"
mkdir -p "$sysroot"
for deb in "${debs[@]}"; do
  dpkg -x "$deb" "$sysroot"
done
# Absolute links (libfoo.so -> /lib/...) would point into the build machine.
find "$sysroot" -type l -lname '/*' | while read -r link; do
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$(readlink "$link")")" "$link"
done
printf '%s\n' "$want" > "$stamp"
du -sh "$sysroot"
