#!/usr/bin/env bash
# The whole test suite on a fresh or warm Debian 12 machine: installs what is
# missing, builds, runs CTest, then the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# each fuzz target for a short time; last, the whole suite built for armhf
# (the unit's own platform) under qemu-user. The Debian packages are made
# and checked from the amd64 and armhf trees.
#
# The tests spend most of their time waiting (timers, peers, child
# processes), so CTest runs three times as many at once as there are cores
# (on two loaded cores, the plain suite takes a fifth less time than with
# twice as many), and the next tree builds meanwhile at the lowest priority:
# the tests keep the cores they ask for, the build takes the time they leave
# idle. Once the tests before it are done, the script waits for that tree at
# its own priority and shows the build's output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)
ctest_jobs=$((3 * jobs))

# Background builds run in process groups of their own (in the script's
# session: the scheduler weighs priorities only within a session), ended
# with the script.
background=()
stop_background() {
  local pid
  for pid in "${background[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
}
trap stop_background EXIT
# start LOG COMMAND...: runs COMMAND in the background at the lowest priority,
# its output into LOG; the pid is in $started. start_idle runs it only on
# time that nothing else in the script wants (SCHED_IDLE, below every nice
# level), for a build that has several test runs to hide behind.
start() {
  start_at "nice -n 19" "$@"
}
start_idle() {
  start_at "chrt --idle 0" "$@"
}
start_at() {
  local log=$2 priority
  read -ra priority <<< "$1"
  shift 2
  mkdir -p "$(dirname "$log")"
  set -m
  "${priority[@]}" "$@" > "$log" 2>&1 &
  started=$!
  set +m
  background+=("$started")
}
# promote PID: the background build of process group PID runs at the
# script's own priority from now on (its later compiles inherit it), where the
# system lets the script raise it. A build left at the lowest priority while
# the script waits for it would leave a loaded machine's cores to the other
# work there.
promote() {
  local pid
  renice -n "$(nice)" -g "$1" > /dev/null 2>&1 || true
  for pid in $(pgrep -g "$1"); do
    chrt --all-tasks --other --pid 0 "$pid" > /dev/null 2>&1 || true
  done
}
# finish PID LOG: waits for a background build, at the script's priority, and
# shows its output.
finish() {
  local rc=0 pid
  promote "$1"
  wait "$1" || rc=$?
  local left=()
  for pid in "${background[@]}"; do [ "$pid" = "$1" ] || left+=("$pid"); done
  background=("${left[@]}")
  cat "$2"
  return $rc
}

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo --target test_programs
# The sanitizer tree (with the fuzz targets), while the tests run.
start build-asan/build.log bash scripts/sanitizer-tree.sh asan
asan_build=$started
(cd build && ctest --output-on-failure -j "$ctest_jobs")
finish "$asan_build" build-asan/build.log

# The tests that run several threads at once, under ThreadSanitizer.
start build-tsan/build.log bash scripts/sanitizer-tree.sh tsan --target concurrency_tests
tsan_build=$started
# The armhf tree, from here on behind every other step.
start_idle build-armhf/build.log bash -c '
  bash scripts/make-sysroot.sh armhf &&
  bash scripts/build.sh build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTRQ_BUILD_BENCH=OFF'
armhf_build=$started
# The Debian package from the first tree (its daemon and library are built
# with the tests): its files, its unit and one run of the unpacked daemon on
# the demo site.
package=$(bash scripts/package.sh build)
bash scripts/package-check.sh "$package" build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$ctest_jobs")
finish "$tsan_build" build-tsan/build.log

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build-tsan && ctest --output-on-failure -j "$ctest_jobs" -L concurrency)
# Parsers of outside input under libFuzzer, for a short bounded time (the
# targets were built with the sanitizer tree).
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

# The whole suite again as the unit runs it: built for armhf, run by
# qemu-user (the test programs through CTest's emulator, the programs they
# start through binfmt_misc), with the native servers and Python peers.
finish "$armhf_build" build-armhf/build.log
armhf_package=$(bash scripts/package.sh build-armhf)
bash scripts/package-check.sh "$armhf_package"
# TRQ_ARM64=1 also builds (and does not test) the arm64 tree behind the armhf
# tests; CI leaves it out for time (about as long to build as armhf).
if [ "${TRQ_ARM64:-}" = 1 ]; then
  start_idle build-arm64/build.log bash -c '
    bash scripts/make-sysroot.sh arm64 &&
    bash scripts/build.sh build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTRQ_BUILD_BENCH=OFF'
  arm64_build=$started
fi
# The rest of the first tree (the benchmarks, built and not run) on the time
# the emulated tests leave idle.
start_idle build/rest.log bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
rest_build=$started
(cd build-armhf && ctest --output-on-failure -j "$ctest_jobs")
finish "$rest_build" build/rest.log
[ -z "${arm64_build:-}" ] || finish "$arm64_build" build-arm64/build.log
