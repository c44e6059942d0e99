#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Idempotent: only what is
# missing is installed, so a warm machine spends a few seconds here.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  libboost-dev libboost-program-options-dev libboost-thread-dev
  libboost-filesystem-dev libboost-regex-dev libboost-date-time-dev
  libssl-dev openssl libsqlite3-dev sqlite3
  libthrift-dev thrift-compiler python3-thrift
  libmemcached-dev memcached libhiredis-dev redis-server redis-tools
  libcurl4-openssl-dev libjsoncpp-dev libpugixml-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmuparser-dev
  libsystemd-dev systemd iproute2  # sd_notify; the package check: systemd-analyze, a private namespace
  lintian  # the package check
  socat clang-14 libclang-rt-14-dev
  curl procps
  ser2net  # bench/ only: the serial bridge is measured next to it
  faketime  # bench/ only: the whole-daemon run with the wall clock stepped
  # The armhf and arm64 trees: cross compilers, and qemu-user to run their tests.
  crossbuild-essential-armhf crossbuild-essential-arm64 qemu-user-static binfmt-support
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The armhf tests start the daemon and plug-in hosts as child programs, which
# the kernel hands to qemu through binfmt_misc (root only; the tests run as root).
if [ "$(id -u)" -eq 0 ]; then
  [ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  for a in arm aarch64; do
    grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$a" 2>/dev/null || update-binfmts --enable "qemu-$a"
  done
fi

# The packaged servers start themselves on install; the tests start their own
# instances on private loopback addresses and never rely on these.
exit 0
