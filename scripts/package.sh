#!/usr/bin/env bash
# Builds the Debian package of the daemon from a build tree, native or cross:
#   scripts/package.sh BUILD_DIR [OUT_DIR]      (OUT_DIR: BUILD_DIR/package)
# and prints the package's path. The tree's install rules lay out the files
# (stripped); dpkg-shlibdeps works out the dependencies and dpkg-deb packs.
#
# A cross tree's libraries come from its sysroot (the --sysroot of its
# compile commands, or TRQ_SYSROOT), which `dpkg -x` made without Debian's
# records of the packages: the symbols and shlibs files dpkg-shlibdeps needs
# are taken from the same packages for that architecture, fetched with
# `apt-get download` on a private apt state, as scripts/make-sysroot.sh does.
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
if commit=$(git -C "$root" log -1 --format='%cd.%h' --date=format:%Y%m%d%H%M%S 2>/dev/null); then
  version=0+git$commit
else
  version=0+local
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$out/trqdevice_$arch
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
files=("$stage/usr/sbin/TRQDevice" "$stage/usr/lib/trqdevice/libvdevice.so")
# dpkg-shlibdeps finds the package's own root (for $ORIGIN) by DEBIAN/.
mkdir -p "$stage/DEBIAN"

# cross_shlibs DIR: a folder that dpkg-shlibdeps takes for a package being
# built (DIR/DEBIAN/symbols and shlibs) whose library folders are the
# sysroot's, so a library found there brings its package's symbols with it.
cross_shlibs() {
  local dir=$1 sysroot=${TRQ_SYSROOT:-} host_triplet pkgs state debs deb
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
  # scripts/make-sysroot.sh keeps its apt state beside the sysroot.
  state=$(dirname "$sysroot")/.apt-$arch
  [ -d "$state/lists" ] || state=$out/.apt-$arch
  local apt_opts=(-o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
    -o "Dir::Cache=$state/cache" -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
    -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
  if ! compgen -G "$state/lists/*Packages*" >/dev/null; then
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
    : >"$state/status"
    apt-get "${apt_opts[@]}" update -qq
  fi
  debs=$dir/debs
  mkdir -p "$debs" "$dir/DEBIAN" "$dir/usr/lib" "$dir/lib"
  (cd "$debs" && apt-get "${apt_opts[@]}" download -qq "${pkgs[@]}")
  : >"$dir/DEBIAN/symbols"
  : >"$dir/DEBIAN/shlibs"
  for deb in "$debs"/*.deb; do
    rm -rf "$debs/control"
    dpkg-deb -e "$deb" "$debs/control"
    for f in symbols shlibs; do
      [ ! -f "$debs/control/$f" ] || cat "$debs/control/$f" >>"$dir/DEBIAN/$f"
    done
  done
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
depends=$(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "${search[@]}" "${files[@]}" |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$stage/DEBIAN/control" <<EOF
Package: trqdevice
Version: $version
Architecture: $arch
Maintainer: TRQDevice developers <trqdevice@localhost>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Section: net
Priority: optional
Description: monitoring daemon of a field supervision unit
 TRQDevice polls a site's power and environment equipment over serial ports,
 sockets and the board's own inputs, checks every value against thresholds,
 stores alarms in SQLite, publishes live values in memcached or redis and
 serves an RPC API, a TLS link to a central server, serial bridges and a
 WebSocket live view. systemd starts it in /var/lib/trqdevice and restarts
 it when it fails or its polling stops.
EOF
echo /etc/trqdevice/TRQDevice.conf >"$stage/DEBIAN/conffiles"
install -m 0755 "$root/scripts/package/postinst" "$root/scripts/package/prerm" "$root/scripts/package/postrm" \
  "$stage/DEBIAN/"
deb=$out/trqdevice_${version}_$arch.deb
rm -f "$out"/trqdevice_*_"$arch".deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
