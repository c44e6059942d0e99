#!/usr/bin/env bash
# Builds the Debian package of the daemon from a build tree, native or cross:
#   scripts/package.sh BUILD_DIR [OUT_DIR]      (OUT_DIR: BUILD_DIR/package)
# and prints the package's path. The tree's install rules lay out the files
# (stripped); this script adds what Debian asks of a package (copyright,
# changelog, README.Debian, the compressed manual page, the maintainer
# scripts, md5sums); dpkg-shlibdeps works out the dependencies and dpkg-deb
# packs. Every date in the package is SOURCE_DATE_EPOCH (the last commit's
# when it is not set), so one commit packs to the same bytes wherever it is
# built. TRQ_MAINTAINER sets the Maintainer field.
#
# A cross tree's libraries come from its sysroot (the --sysroot of its
# compile commands, or TRQ_SYSROOT), which `dpkg -x` made without Debian's
# records of the packages: the symbols and shlibs files dpkg-shlibdeps needs
# are taken from the same packages for that architecture, from the cache
# scripts/make-sysroot.sh fetched them into (scripts/cross-apt.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: scripts/package.sh BUILD_DIR [OUT_DIR]}" && pwd)
out=${2:-$build/package}
binary=$build/main/TRQDevice
[ -x "$binary" ] || { echo "build the TRQDevice target in $build first" >&2; exit 1; }

case "$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')" in
  *X86-64) arch=amd64 triplet=x86_64-linux-gnu ;;
  ARM) arch=armhf triplet=arm-linux-gnueabihf ;;
  AArch64) arch=arm64 triplet=aarch64-linux-gnu ;;
  *) echo "$binary: not a machine this script packages for" >&2; exit 1 ;;
esac
export TZ=UTC LC_ALL=C
if commit=$(git -C "$root" log -1 --format='%cd.%h' --date=format-local:%Y%m%d%H%M%S 2>/dev/null); then
  version=0+git$commit
  built_from="Built from commit $(git -C "$root" log -1 --format=%h)"
  : "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"
else
  version=0+local
  built_from="Built outside a checkout"
  : "${SOURCE_DATE_EPOCH:=$(date +%s)}"
fi
export SOURCE_DATE_EPOCH
maintainer=${TRQ_MAINTAINER:-TRQDevice developers <trqdevice@trqdevice.example>}
umask 022

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$out/trqdevice_$arch
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
files=("$stage/usr/sbin/TRQDevice" "$stage/usr/lib/trqdevice/libvdevice.so")
man=$stage/usr/share/man/man8/TRQDevice.8
[ -f "$man" ] || { echo "no manual page in $build: build the TRQDevice target there first" >&2; exit 1; }
# Notes of the compilers' versions, which nothing reads.
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
"${strip:-strip}" --remove-section=.comment --remove-section=.note "${files[@]}"

# The documents: this version's changelog (a native package's), the
# copyright, what an administrator needs to know, the manual page.
doc=$stage/usr/share/doc/trqdevice
install -m 0644 "$root/scripts/package/copyright" "$root/scripts/package/README.Debian" "$doc/"
printf 'trqdevice (%s) bookworm; urgency=medium\n\n  * %s.\n\n -- %s  %s\n' "$version" "$built_from" \
  "$maintainer" "$(date -R -d "@$SOURCE_DATE_EPOCH")" >"$doc/changelog"
# The system's own texts, and an init that is systemd alone.
install -D -m 0644 "$root/scripts/package/lintian-overrides" "$stage/usr/share/lintian/overrides/trqdevice"
gzip -9n "$doc/changelog" "$man"
# dpkg-shlibdeps finds the package's own root (for $ORIGIN) by DEBIAN/.
mkdir -p "$stage/DEBIAN"

# add_aeabi_symbols SYMBOLS SYSROOT: dpkg-gensymbols leaves the ARM EABI's
# helper functions (__aeabi_*) out of symbols files, yet libstdc++ exports
# __aeabi_atexit as a versioned function that code built for ARM calls, so
# dpkg-shlibdeps finds it in no library. Each library's exported helpers that
# its symbols file lacks are added to its block, at the smallest version of
# their version node.
add_aeabi_symbols() {
  local symbols=$1 sysroot=$2 extras soname lib
  extras=$(mktemp)
  for soname in $(grep -o '^[^ #|*][^ ]*' "$symbols" | sort -u); do
    for lib in "$sysroot/usr/lib/$triplet/$soname" "$sysroot/lib/$triplet/$soname"; do
      [ -e "$lib" ] || continue
      readelf --dyn-syms -W "$lib" |
        awk -v so="$soname" '$7 != "UND" && $8 ~ /^__aeabi_.*@/ { sub(/@@/, "@", $8); print so, $8 }'
      break
    done
  done >"$extras"
  awk -v extras="$extras" '
    BEGIN { while ((getline line < extras) > 0) { split(line, f, " "); add[f[1]] = add[f[1]] " " f[2] } }
    function flush(  n, i, syms, ver) {
      if (cur == "" || !(cur in add)) return
      n = split(add[cur], syms, " ")
      for (i = 1; i <= n; i++) {
        if (syms[i] in have) continue
        ver = syms[i]; sub(/.*@/, "", ver)
        print " " syms[i] " " ((ver in node) ? node[ver] : 0)
      }
    }
    /^[^ #|*]/ { flush(); cur = $1; split("", have); split("", node); print; next }
    /^ / { have[$1] = 1; split($1, p, "@"); if (p[1] == p[2]) node[p[1]] = $2 }
    { print }
    END { flush() }' "$symbols" >"$symbols.new"
  mv "$symbols.new" "$symbols"
  rm -f "$extras"
}

# cross_shlibs DIR: a folder that dpkg-shlibdeps takes for a package being
# built (DIR/DEBIAN/symbols and shlibs) whose library folders are the
# sysroot's, so a library found there brings its package's symbols with it.
cross_shlibs() {
  local dir=$1 sysroot=${TRQ_SYSROOT:-} host_triplet pkgs debs deb files_of_pkgs
  [ -n "$sysroot" ] ||
    sysroot=$(grep -o -m1 -- '--sysroot=[^ "]*' "$build/compile_commands.json" | cut -d= -f2 || true)
  [ -d "$sysroot/usr/lib/$triplet" ] || { echo "no $arch sysroot found for $build (set TRQ_SYSROOT)" >&2; exit 1; }
  # The packages of the libraries the files need, by name: this machine has
  # the same ones installed for itself (the native tree links them).
  host_triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
  mapfile -t pkgs < <(readelf -d "${files[@]}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u |
    grep -vx 'libvdevice.so' | while read -r lib; do
      { dpkg -S "/lib/$host_triplet/$lib" "/usr/lib/$host_triplet/$lib" 2>/dev/null || true; } | sed 's/[:,].*//'
    done | sort -u)
  source "$root/scripts/cross-apt.sh"
  cross_apt_init "$arch"
  debs=$dir/debs
  mkdir -p "$debs" "$dir/DEBIAN" "$dir/usr/lib" "$dir/lib"
  mapfile -t files_of_pkgs < <(cross_apt_fetch "${pkgs[@]}")
  for deb in "${files_of_pkgs[@]}"; do
    ln -sfn "$deb" "$debs/"
  done
  : >"$dir/DEBIAN/symbols"
  : >"$dir/DEBIAN/shlibs"
  for deb in "$debs"/*.deb; do
    rm -rf "$debs/control"
    dpkg-deb -e "$deb" "$debs/control"
    for f in symbols shlibs; do
      [ ! -f "$debs/control/$f" ] || cat "$debs/control/$f" >>"$dir/DEBIAN/$f"
    done
  done
  [ "$arch" != armhf ] || add_aeabi_symbols "$dir/DEBIAN/symbols" "$sysroot"
  ln -sfn "$sysroot/usr/lib/$triplet" "$dir/usr/lib/$triplet"
  ln -sfn "$sysroot/lib/$triplet" "$dir/lib/$triplet"
}

work=$out/shlibdeps-$arch
rm -rf "$work"
mkdir -p "$work/debian"
: >"$work/debian/control"
search=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  cross_shlibs "$work/sysroot"
  search=(-l"$work/sysroot/usr/lib/$triplet" -l"$work/sysroot/lib/$triplet")
fi
# The device library is the package's own, private and unversioned (plug-ins
# link it by that name): dpkg-shlibdeps' note that it has no version is no news.
depends=$(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "${search[@]}" "${files[@]}" \
  2> >(grep -vF "can't extract name and version from library name 'libvdevice.so'" >&2) |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

# Installed-Size as dpkg-gencontrol counts it (KiB per file, rounded up; one
# for anything else), whatever file system the stage is on.
installed_size=$(cd "$stage" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\n' |
  awk '{ n += ($1 == "f") ? int(($2 + 1023) / 1024) : 1 } END { print n }')
cat >"$stage/DEBIAN/control" <<EOF
Package: trqdevice
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends
Recommends: memcached | redis-server
Section: net
Priority: optional
Description: monitoring daemon of a field supervision unit
 TRQDevice polls a site's power and environment equipment over serial ports,
 sockets and the board's own inputs, checks every value against thresholds,
 stores alarms in SQLite, publishes live values in memcached or redis and
 serves an RPC API, a TLS link to a central server, serial bridges and a
 WebSocket live view. systemd starts it in /var/lib/trqdevice once the
 site's database files are there, and restarts it whenever it ends or its
 polling stops.
 .
 It needs a cache server on the same machine, memcached or redis.
EOF
for script in preinst postinst prerm postrm; do
  install -m 0755 "$root/scripts/package/$script" "$stage/DEBIAN/"
done
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
# Every file dated SOURCE_DATE_EPOCH (dpkg-deb only brings later ones back
# to it): a checkout's own file times say nothing of the package.
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb=$out/trqdevice_${version}_$arch.deb
rm -f "$out"/trqdevice_*_"$arch".deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
