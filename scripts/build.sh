#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh [DIR [cmake args...] [--target TARGET]]
# The tree compiles each target's sources in batches (a unity build), which
# builds a whole tree from scratch about a fifth faster; a tree configured by
# hand without -DCMAKE_UNITY_BUILD=ON compiles file by file, for quick edits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
jobs=$(nproc)
args=()
target=()
while (($#)); do
  if [ "$1" = --target ]; then target=(--target "$2"); shift 2; else args+=("$1"); shift; fi
done
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_UNITY_BUILD=ON "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${target[@]}"
