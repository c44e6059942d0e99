#!/usr/bin/env bash
# Configures and builds the AddressSanitizer and UndefinedBehaviorSanitizer
# tree, build-asan, with the libFuzzer targets in it:
#   scripts/sanitizer-tree.sh [--target TARGET]
# It is a test build only, made with clang 14 (the fuzzer's compiler), which
# builds it in little more than half the time GCC takes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTRQ_SANITIZE=ON -DTRQ_FUZZ=ON \
  -DTRQ_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "$@"
