#!/usr/bin/env bash
# Builds the vendor meter plug-in (VendorMeter.cpp) apart from the tree, as a
# vendor builds a driver: one compiler call with -I to the device library's
# headers and -l to libvdevice, no CMake and no other header of the tree. The
# headers are laid out first in a folder of their own, as an install lays them
# out: vdevice/Provider.h and what it includes, nothing more, so a header of
# the tree that the plug-in reaches for without the library's headers
# offering it fails the build.
# Usage: build.sh SOURCE-ROOT LIBVDEVICE-DIR OUT.so
#   CXX (default g++), CXXFLAGS (e.g. --sysroot=... for a cross compiler) and
#   JSONCPP_INCLUDE (default /usr/include/jsoncpp) from the environment.
set -euo pipefail
src=$(cd "$1" && pwd)
libdir=$(cd "$2" && pwd)
out=$3
here=$(cd "$(dirname "$0")" && pwd)
include=$(mktemp -d "${TMPDIR:-/tmp}/vendor-meter-include.XXXXXX")
trap 'rm -rf "$include"' EXIT

# The public header and every header of the tree it includes, in turn.
todo=(vdevice/Provider.h)
while ((${#todo[@]})); do
  h=${todo[0]}
  todo=("${todo[@]:1}")
  [ -e "$include/$h" ] && continue
  mkdir -p "$include/$(dirname "$h")"
  cp "$src/$h" "$include/$h"
  while read -r next; do
    todo+=("$next")
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$src/$h")
done

mkdir -p "$(dirname "$out")"
# shellcheck disable=SC2086 # CXXFLAGS is a list of flags
"${CXX:-g++}" -std=c++17 -O2 -Wall -Wextra -fPIC -shared ${CXXFLAGS:-} \
  -I "$include" -I "${JSONCPP_INCLUDE:-/usr/include/jsoncpp}" \
  -o "$out" "$here/VendorMeter.cpp" -L "$libdir" -lvdevice
