#!/usr/bin/env bash
# Configures and builds a sanitizer tree:
#   scripts/sanitizer-tree.sh asan|tsan [--target TARGET]
# asan: build-asan, AddressSanitizer and UndefinedBehaviorSanitizer, with the
# libFuzzer targets in it; tsan: build-tsan, ThreadSanitizer. They are test
# builds only, made with clang 14 (the fuzzer's compiler), which builds them
# in little more than half the time GCC takes; the trees the packages come
# from stay GCC's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DTRQ_SANITIZE=ON -DTRQ_FUZZ=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRQ_TSAN=ON) ;;
  *) echo "usage: $0 asan|tsan [--target TARGET]" >&2; exit 2 ;;
esac
tree=$1
shift
exec bash "$root/scripts/build.sh" "$root/build-$tree" "${flags[@]}" -DTRQ_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "$@"
