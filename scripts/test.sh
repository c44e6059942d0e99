#!/usr/bin/env bash
# The whole test suite on a fresh or warm Debian 12 machine: installs what is
# missing, builds, runs CTest, then the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$jobs")

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTRQ_SANITIZE=ON -DTRQ_BUILD_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs")

# The tests that run several threads at once, under ThreadSanitizer.
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRQ_TSAN=ON -DTRQ_BUILD_BENCH=OFF \
  --target concurrency_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build-tsan && ctest --output-on-failure -j "$jobs" -L concurrency)

# Parsers of outside input under libFuzzer, for a short bounded time.
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
