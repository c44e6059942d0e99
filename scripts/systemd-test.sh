#!/usr/bin/env bash
# The Debian package under a real systemd, as on a box:
#   scripts/systemd-test.sh [BUILD_DIR]        (default: build/ in the checkout)
# packs BUILD_DIR (scripts/package.sh), makes a second package one version
# up, and boots a minimal Debian 12 root with systemd-nspawn, on a network of
# its own. Inside: the package installed with apt-get; the daemon started by
# the path unit once the site's database files are made; `systemctl start`
# returning at READY=1; readings in memcached; the watchdog's restart after
# SIGSTOP; the RPC exit action followed by a restart; a site without its board
# file given up on after the start limit, with the line that names the file;
# `systemctl stop` holding; an upgrade that asks nothing and keeps an edited
# options file; a purge that leaves the site's files only. Prints its figures.
#
# As root, with network access for the first run: the root is made once with
# debootstrap (from this machine's Debian mirror) and kept in
# TRQ_SYSTEMD_TEST_CACHE (default /var/cache/trqdevice-systemd-test), with the
# packages the test installs; each run works on a fresh copy of it. Takes
# about four minutes; not part of scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cache=${TRQ_SYSTEMD_TEST_CACHE:-/var/cache/trqdevice-systemd-test}
[ "$(id -u)" -eq 0 ] || { echo "run as root (systemd-nspawn, debootstrap)" >&2; exit 1; }
for program in debootstrap systemd-nspawn; do
  command -v "$program" >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap systemd-container
done
fail() { echo "systemd test: $*" >&2; exit 1; }
say() { printf '== %s\n' "$*"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The minimal Debian 12 root, made once.
base=$cache/bookworm
if [ ! -f "$base/.complete" ]; then
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
    awk '$2 == "bookworm" { print $1; exit }')
  [ -n "$mirror" ] || fail "no Debian 12 mirror in this machine's apt sources"
  say "making a Debian 12 root in $base"
  rm -rf "$base"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$base" "$mirror" >/dev/null
  touch "$base/.complete"
fi

# The packages: this tree's, and the same one version up with a changed
# example options file (an upgrade must keep the site's edited file and ask
# nothing).
say "packing $build"
out=$cache/packages
rm -rf "$out"
deb=$(bash "$root/scripts/package.sh" "$build" "$out")
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$out/next"
sed -i "s/^Version: .*/Version: $version.1/" "$out/next/DEBIAN/control"
echo '# A later example.' >>"$out/next/usr/share/doc/trqdevice/examples/TRQDevice.conf"
(cd "$out/next" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$out/next/DEBIAN/md5sums"
next=$out/trqdevice_${version}.1_$(dpkg-deb -f "$deb" Architecture).deb
dpkg-deb --root-owner-group -Zxz --build "$out/next" "$next" >/dev/null

# A fresh copy of the root; the packages' dependencies are fetched into it
# now, so the booted system installs with no network.
ct=$cache/run
rm -rf "$ct"
cp -a "$base" "$ct"
cp "$deb" "$ct/root/trqdevice.deb"
cp "$next" "$ct/root/trqdevice-next.deb"
systemd-nspawn -q -D "$ct" --register=no --keep-unit sh -c \
  'apt-get update -qq && apt-get install -qq --download-only -y /root/trqdevice.deb' >"$cache/fetch.log" 2>&1 ||
  fail "fetching the package's dependencies: $(cat "$cache/fetch.log")"
# What the root holds, the package's downloads and apt's lists apart.
root_size() {
  du -sxm --exclude="$ct/var/cache/apt" --exclude="$ct/var/lib/apt/lists" --exclude="$ct/root" "$ct" | cut -f1
}
size_before=$(root_size)
packages_before=$(chroot "$ct" dpkg-query -W -f '.\n' | wc -l)

# The demo site as its installer leaves it, apart from the database files,
# which the web front end makes later; the serial simulator runs as a unit
# of its own inside.
stage=$cache/site
rm -rf "$stage"
bash "$root/scripts/demo/site.sh" "$stage" "$build" >/dev/null
install -m 0755 "$build/tools/serial-sim/trq-serial-sim" "$ct/usr/local/bin/"
cat >"$ct/etc/systemd/system/trq-serial-sim.service" <<'EOF'
[Service]
ExecStart=/usr/local/bin/trq-serial-sim --control /var/lib/trqdevice/sim-control
StandardOutput=file:/run/trq-serial-sim.out
EOF

say "booting the root"
systemd-nspawn -q -D "$ct" -b --register=no --keep-unit --private-network --console=passive >"$cache/boot.log" 2>&1 &
nspawn=$!
# TRQ_SYSTEMD_TEST_KEEP=1 leaves a failed run's container running to look at.
stop_container() {
  if [ -n "${TRQ_SYSTEMD_TEST_KEEP:-}" ]; then
    echo "container left running: nsenter -t $leader -a; end it with kill $nspawn" >&2
    return
  fi
  kill "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
}
trap stop_container EXIT
leader=
for _ in $(seq 1 100); do
  leader=$(pgrep -P "$nspawn" | head -n1 || true)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  sleep 0.2
done
[ -n "$leader" ] || fail "the container did not boot: $(cat "$cache/boot.log")"
# A command inside; `host_net` runs one of this machine's programs on the
# container's network (the RPC client).
in_ct() { nsenter -t "$leader" -m -u -i -n -p -- env LC_ALL=C "$@"; }
host_net() { nsenter -t "$leader" -n -- "$@"; }
prop() { in_ct systemctl show -P "$2" "$1"; }
# wait_until SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_until() {
  local limit=$1 start
  shift
  start=$(date +%s)
  until "$@"; do
    (($(date +%s) - start < limit)) || return 1
    sleep 0.2
  done
}
booted() { [[ "$(in_ct systemctl is-system-running 2>/dev/null)" =~ ^(running|degraded)$ ]]; }
wait_until 120 booted || fail "systemd inside did not come up: $(in_ct systemctl --failed --no-legend)"

say "installing $(basename "$deb") with apt-get"
in_ct apt-get install -y -qq /root/trqdevice.deb </dev/null >"$cache/install.log" 2>&1 ||
  fail "apt-get install: $(cat "$cache/install.log")"
size_after=$(root_size)
packages_after=$(in_ct dpkg-query -W -f '.\n' | wc -l)
[ "$(prop trqdevice.service ActiveState)" = inactive ] || fail "the daemon runs without its database files"
[ "$(prop trqdevice-site.path ActiveState)" = active ] || fail "the path unit does not wait for the database files"
[ -L "$ct/var/lib/trqdevice/TRQDevice.conf" ] || fail "no link to the site's options file"

say "the site: board, TLS files, plug-in, options; then the front end makes the database files"
site=$ct/var/lib/trqdevice
cp -a "$stage/board" "$stage/trq818q_config.json" "$stage/rootca.pem" "$stage/device.crt" "$stage/device.key" \
  "$stage/sim-control" "$site/"
cp "$stage/SPPlugins/simmodbus.so" "$site/SPPlugins/"
# The site's own settings, edited where the README says (sed -i, as scripts do).
sed -i -e 's/^#key_pass=$/key_pass=1234demosites/' "$ct/etc/trqdevice/TRQDevice.conf"
printf 'board_root=board\nsample_thread_num=4\nwork_thread_num=4\n' >>"$ct/etc/trqdevice/TRQDevice.conf"
in_ct systemctl start trq-serial-sim
serving() { in_ct grep -q '^serving ' /run/trq-serial-sim.out 2>/dev/null; }
wait_until 10 serving || fail "the serial simulator did not start"
mkdir -p "$site/board/dev"
ln -sfn "$(in_ct sed -n 's/^serving //p' /run/trq-serial-sim.out)" "$site/board/dev/ttyS1"
cp "$stage/TRQDevice_history.db" "$site/"
sleep 1  # one file alone starts nothing
[ "$(prop trqdevice.service ActiveState)" = inactive ] || fail "the daemon started with one database file"
made=$(now)
cp "$stage/TRQDevice.db" "$site/"
active() { [ "$(prop trqdevice.service ActiveState)" = active ]; }
wait_until 120 active || fail "the daemon did not start once the database files were made"
say "started by the path unit $(since "$made") s after the database files were made"

# readings KEY...: every key is in the container's memcached.
readings() {
  local key
  for key in "$@"; do
    in_ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/11211 && printf "get %s\r\n" "$1" >&3 &&
      read -r -t 5 header _ <&3 && [ "$header" = VALUE ]' _ "$key" 2>/dev/null || return 1
  done
}
wait_until 90 readings 3001 3002 3003 || fail "no readings in memcached: $(in_ct journalctl -u trqdevice -n 30)"
say "readings of devices 3001-3003 in memcached"

in_ct systemctl stop trqdevice
start=$(now)
in_ct systemctl start trqdevice
ready=$(since "$start")
active || fail "systemctl start returned, the daemon is not active"
say "systemctl start returned at READY=1 after $ready s"

# The watchdog: a daemon that stops is ended and started again.
pid=$(prop trqdevice.service MainPID)
restarts=$(prop trqdevice.service NRestarts)
start=$(now)
in_ct systemctl kill --kill-who=main -s SIGSTOP trqdevice
# Running again as a new process (both read at one time).
restarted() {
  local now
  now=$(in_ct systemctl show -p ActiveState -p MainPID trqdevice.service)
  grep -qx ActiveState=active <<<"$now" && ! grep -qx -e "MainPID=$pid" -e MainPID=0 <<<"$now"
}
wait_until 240 restarted || fail "the watchdog did not restart a stopped daemon"
watchdog=$(since "$start")
[ "$(prop trqdevice.service NRestarts)" -gt "$restarts" ] || fail "the restart was not the unit's"
journal=$(in_ct journalctl -u trqdevice -o cat --since=-5min)
grep -q 'Watchdog timeout' <<<"$journal" || fail "no watchdog timeout in the journal: $(tail -n 20 <<<"$journal")"
say "watchdog: stopped daemon running again after $watchdog s"

# The RPC exit action: status 0, and the unit starts it again.
pid=$(prop trqdevice.service MainPID)
start=$(now)
host_net /usr/bin/python3 "$root/tests/rpc/api_call.py" "$build/tests/rpc/py" 9000 \
  '[{"method":"DeviceIoControl","args":[0,101,""]}]' >"$cache/rpc.log" 2>&1 || true
wait_until 60 restarted || fail "the daemon did not come back after the RPC exit"
say "RPC exit: running again after $(since "$start") s"

# A site without its board file: given up on after the start limit, with the
# file named in the journal.
mv "$site/trq818q_config.json" "$site/board-file.aside"
in_ct systemctl reset-failed trqdevice  # the starts above count no more
start=$(now)
cursor=$(in_ct journalctl -u trqdevice -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
in_ct systemctl restart trqdevice 2>/dev/null || true
failed() { [ "$(prop trqdevice.service ActiveState)" = failed ]; }
wait_until 180 failed || fail "the unit kept restarting a site without its board file"
gave_up=$(since "$start")
log=$(in_ct journalctl -u trqdevice --after-cursor="$cursor" -o cat)
grep -q 'Start request repeated too quickly' <<<"$log" || fail "it ended another way: $(tail -n 5 <<<"$log")"
starts=$(grep -c '^FSU Config file not found!$' <<<"$log" || true)
named="cannot use /var/lib/trqdevice/trq818q_config.json (the board file of fsu_model trq818q): No such file or directory"
grep -qxF "$named" <<<"$log" || fail "the journal does not name the board file: $log"
sleep 10
failed || fail "a given-up site was started again"
say "no board file: $starts starts, given up after $gave_up s; the journal says: $named"
mv "$site/board-file.aside" "$site/trq818q_config.json"
in_ct systemctl reset-failed trqdevice
in_ct systemctl start trqdevice

# systemctl stop holds: neither Restart= nor the path unit starts it again.
in_ct systemctl stop trqdevice
sleep 8
[ "$(prop trqdevice.service ActiveState)" = inactive ] || fail "the daemon came back after systemctl stop"
in_ct sh -c 'for p in /proc/[0-9]*; do [ "$(cat "$p/comm" 2>/dev/null)" != TRQDevice ] || exit 1; done' ||
  fail "a daemon still runs after systemctl stop"
say "systemctl stop: still stopped 8 s later"

# The upgrade: nothing asked (stdin is closed), the edit kept.
edited=$(cat "$ct/etc/trqdevice/TRQDevice.conf")
in_ct apt-get install -y -qq /root/trqdevice-next.deb </dev/null >"$cache/upgrade.log" 2>&1 ||
  fail "the upgrade failed: $(cat "$cache/upgrade.log")"
[ "$(cat "$ct/etc/trqdevice/TRQDevice.conf")" = "$edited" ] || fail "the upgrade changed the site's options"
wait_until 60 active || fail "the upgraded daemon does not run"
say "upgrade to $version.1: asked nothing, kept the edited options file"

security=$(in_ct systemd-analyze security trqdevice.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for trqdevice.service: //p')

# Purge: what the site made stays, and nothing else (the daemon's alarm
# journal, made by the alarms 3001's temperature raised, goes).
[ -e "$site/TRQDevice_pending_alerts.journal" ] || fail "no alarm journal before the purge"
in_ct apt-get purge -y -qq trqdevice </dev/null >/dev/null
[ ! -e "$ct/etc/trqdevice" ] || fail "purge left /etc/trqdevice"
left=$(cd "$site" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | sort | tr '\n' ' ')
expected="SPPlugins TRQDevice.db TRQDevice_history.db board device.crt device.key rootca.pem sim-control trq818q_config.json "
[ "$left" = "$expected" ] || fail "purge left $left(expected $expected)"
[ "$(ls "$site/SPPlugins")" = simmodbus.so ] || fail "purge left SPPlugins/$(ls "$site/SPPlugins")"
say "purge: left the site's files only: $left"

cat <<EOF
== figures
time to READY (systemctl start):        $ready s
watchdog restart after SIGSTOP:         $watchdog s
starts of a site without its board file: $starts (given up after $gave_up s)
root size without / with the package:   $size_before MB / $size_after MB ($packages_before / $packages_after packages)
systemd-analyze security:               $security
EOF
in_ct systemctl poweroff >/dev/null 2>&1 || true
wait "$nspawn" 2>/dev/null || true
trap - EXIT
rm -rf "$ct"
echo "systemd test passed"
