#!/usr/bin/env bash
# Checks a package that scripts/package.sh made:
#   scripts/package-check.sh DEB [BUILD_DIR]
# its files and control fields, lintian (no error and no warning), its
# systemd units (`systemd-analyze verify` and the settings the daemon's
# running depends on), and, when the package is for this machine and
# BUILD_DIR is given, one run of the unpacked daemon on the demo site (the
# simulator, the simmodbus plug-in and the site come from BUILD_DIR): devices
# 3001 to 3003 must reach memcached. The run is in a private network, mount
# and pid namespace with a lock file of its own (the lock file and the ports
# are fixed), as root, and ends after DEMO_LIMIT seconds (default 120) at
# most. The units under a real systemd: scripts/systemd-test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "${1:?usage: scripts/package-check.sh DEB [BUILD_DIR]}")
build=${2:-}
fail() { echo "package check: $*" >&2; exit 1; }

# Files: each expected entry of `dpkg-deb -c`; the site's options are no
# file of the package (postinst makes them once), so no upgrade replaces them.
listing=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for entry in ./usr/sbin/TRQDevice ./usr/lib/trqdevice/libvdevice.so ./lib/systemd/system/trqdevice.service \
  ./lib/systemd/system/trqdevice-site.path ./lib/systemd/system/trqdevice-site.service \
  ./usr/share/man/man8/TRQDevice.8.gz ./usr/share/doc/trqdevice/copyright ./usr/share/doc/trqdevice/changelog.gz \
  ./usr/share/doc/trqdevice/README.Debian ./usr/share/doc/trqdevice/examples/TRQDevice.conf \
  ./var/lib/trqdevice/DIPlugins/ ./var/lib/trqdevice/AIPlugins/ ./var/lib/trqdevice/SPPlugins/ \
  ./var/lib/trqdevice/SocketPlugins/ ./var/lib/trqdevice/3rdController/; do
  grep -qxF -- "$entry" <<<"$listing" || fail "$entry missing from $deb"
done
! grep -q -e '^\./etc/' -e '^\./var/lib/trqdevice/TRQDevice.conf' <<<"$listing" ||
  fail "the package holds an options file of the site's: $(grep -e '^\./etc/' -e 'TRQDevice.conf ' <<<"$listing")"
! dpkg-deb -I "$deb" conffiles >/dev/null 2>&1 || fail "the package has conffiles, which upgrades ask about"
dpkg-deb -I "$deb" md5sums >/dev/null || fail "no md5sums"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libstdc++6 libsystemd0; do
  grep -qw -- "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
! grep -q vdevice <<<"$depends" || fail "Depends names the package's own library: $depends"
# Thrift is linked in: Debian's shared Thrift brings Qt along.
! grep -q -e thrift -e qt <<<"$depends" || fail "Depends names Thrift or Qt: $depends"
[ "$(dpkg-deb -f "$deb" Recommends)" = "memcached | redis-server" ] || fail "Recommends names no cache server"
said=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $said"

tmp=$(dirname "$deb")/check-$(dpkg-deb -f "$deb" Architecture)
rm -rf "$tmp"
mkdir -p "$tmp"
dpkg -x "$deb" "$tmp/root"
# The units: what the daemon's running depends on, and systemd finds nothing
# to say of them (verify only warns of an unknown key, so any word is a
# failure). systemd-analyze checks that the program is there, so the copy it
# reads names the unpacked tree's.
units=$tmp/root/lib/systemd/system
unit=$units/trqdevice.service
for line in 'ExecStart=/usr/sbin/TRQDevice' 'WorkingDirectory=/var/lib/trqdevice' Type=notify Restart=always \
  'StartLimitBurst=5' 'ProtectSystem=strict' 'ReadWritePaths=/var/lib/trqdevice /tmp'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# The instance lock is a fixed /tmp path; serial ports, GPIO files, the clock.
for key in PrivateTmp PrivateDevices ProtectClock ProtectKernelTunables; do
  ! grep -q "^$key=" "$unit" || fail "the unit sets $key, which the daemon's job rules out"
done
sed "s|^ExecStart=/|ExecStart=$tmp/root/|; s|^WorkingDirectory=/|WorkingDirectory=$tmp/root/|" "$unit" \
  >"$tmp/trqdevice.service"
cp "$units/trqdevice-site.path" "$units/trqdevice-site.service" "$tmp/"
said=$(cd "$tmp" && MANPATH=$tmp/root/usr/share/man \
  systemd-analyze verify trqdevice.service trqdevice-site.path trqdevice-site.service 2>&1) ||
  fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"

[ -n "$build" ] || exit 0
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || exit 0
build=$(cd "$build" && pwd)
# The installed daemon from the unpacked tree, run once on the demo site,
# which lives beside the package. The lock file inside the namespace is one
# of its own, bound over the machine's (which is made when missing).
site=$tmp/demo-site
limit=${DEMO_LIMIT:-120}
: >"$tmp/lock"
[ -e /tmp/trqdevice.pid ] || : >/tmp/trqdevice.pid
# Inside: the demo runs in the background; the check asks memcached for each
# device's key until all three answer. The namespace's own pid space ends
# every helper with it.
unshare --net --mount --pid --fork --propagation private bash -c '
  set -euo pipefail
  root=$1 build=$2 site=$3 daemon=$4 limit=$5 lock=$6
  ip link set lo up
  mount --bind "$lock" /tmp/trqdevice.pid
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
' _ "$root" "$build" "$site" "$tmp/root/usr/sbin/TRQDevice" "$limit" "$tmp/lock"
