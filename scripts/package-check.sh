#!/usr/bin/env bash
# Checks a package that scripts/package.sh made:
#   scripts/package-check.sh DEB [BUILD_DIR]
# its files and control fields, its systemd unit (`systemd-analyze verify`),
# and, when the package is for this machine and BUILD_DIR
# is given, one run of the unpacked daemon on the demo site (the simulator,
# the simmodbus plug-in and the site come from BUILD_DIR): devices 3001 to
# 3003 must reach memcached. The run is in a private network and mount
# namespace with its own /tmp (the lock file and the ports are fixed), as
# root, and ends after DEMO_LIMIT seconds (default 120) at most.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "${1:?usage: scripts/package-check.sh DEB [BUILD_DIR]}")
build=${2:-}
fail() { echo "package check: $*" >&2; exit 1; }

# Files: each expected entry of `dpkg-deb -c`.
listing=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for entry in ./usr/sbin/TRQDevice ./usr/lib/trqdevice/libvdevice.so ./lib/systemd/system/trqdevice.service \
  ./etc/trqdevice/TRQDevice.conf ./var/lib/trqdevice/DIPlugins/ ./var/lib/trqdevice/AIPlugins/ \
  ./var/lib/trqdevice/SPPlugins/ ./var/lib/trqdevice/SocketPlugins/ ./var/lib/trqdevice/3rdController/ \
  "./var/lib/trqdevice/TRQDevice.conf -> /etc/trqdevice/TRQDevice.conf"; do
  grep -qxF -- "$entry" <<<"$listing" || fail "$entry missing from $deb"
done
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libstdc++6 libsystemd0; do
  grep -qw -- "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
! grep -q vdevice <<<"$depends" || fail "Depends names the package's own library: $depends"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/trqdevice/TRQDevice.conf || fail "the options file is no conffile"

# Beside the package, not in /tmp: the demo run below has a /tmp of its own.
tmp=$(dirname "$deb")/check-$(dpkg-deb -f "$deb" Architecture)
rm -rf "$tmp"
mkdir -p "$tmp"
dpkg -x "$deb" "$tmp/root"
# The unit: it starts what the package holds, and systemd finds nothing to
# say of it (verify only warns of an unknown key, so any word is a failure).
# systemd-analyze checks that the program is there, so the copy it reads
# names the unpacked tree's.
unit=$tmp/root/lib/systemd/system/trqdevice.service
grep -qx 'ExecStart=/usr/sbin/TRQDevice' "$unit" || fail "the unit starts something else"
grep -qx 'WorkingDirectory=/var/lib/trqdevice' "$unit" || fail "the unit runs elsewhere"
sed "s|^ExecStart=/|ExecStart=$tmp/root/|; s|^WorkingDirectory=/|WorkingDirectory=$tmp/root/|" "$unit" \
  >"$tmp/trqdevice.service"
said=$(systemd-analyze verify "$tmp/trqdevice.service" 2>&1) || fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"

[ -n "$build" ] || exit 0
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || exit 0
build=$(cd "$build" && pwd)
# The installed daemon from the unpacked tree, run once on the demo site.
# The site lives beside the package: /tmp is private inside the namespace.
site=$tmp/demo-site
limit=${DEMO_LIMIT:-120}
# Inside: the demo runs in the background; the check asks memcached for each
# device's key until all three answer. The namespace's own pid space ends
# every helper with it.
unshare --net --mount --pid --fork --propagation private bash -c '
  set -euo pipefail
  root=$1 build=$2 site=$3 daemon=$4 limit=$5
  ip link set lo up
  mount -t tmpfs tmpfs /tmp
  DEMO_NO_SETUP=1 DEMO_SITE=$site DEMO_BUILD=$build DEMO_DAEMON=$daemon \
    bash "$root/scripts/run-demo.sh" >"$site.log" 2>&1 &
  demo=$!
  has() {
    exec 3<>/dev/tcp/127.0.0.1/11211 || return 1
    printf "get %s\r\n" "$1" >&3
    local header=
    IFS=" " read -r -t 5 header _ <&3 || true
    exec 3<&-
    [ "$header" = VALUE ]
  }
  for ((i = 0; i < limit * 2; i++)); do
    if has 3001 2>/dev/null && has 3002 2>/dev/null && has 3003 2>/dev/null; then
      echo "demo site: devices 3001-3003 in memcached after $((i / 2)) s"
      exit 0
    fi
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.5
  done
  echo "demo site: devices 3001-3003 not in memcached within $limit s; the run:" >&2
  cat "$site.log" >&2
  exit 1
' _ "$root" "$build" "$site" "$tmp/root/usr/sbin/TRQDevice" "$limit"
