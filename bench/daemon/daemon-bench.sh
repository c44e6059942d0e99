#!/usr/bin/env bash
# Whole-daemon figures, each beside its reference:
#   1. start-up to "devices ready" with 500 device rows (target under 1 s),
#      next to the same start with no device row;
#   2. resident memory and threads with 200 and with 500 devices polling
#      (target under 30 MB);
#   3. the chain period of 10 simulated devices on one port against the sum
#      of the pauses the chain must make (50 ms before each request, 200 ms
#      after each received chunk, 500 ms after each round), and whether the
#      chain starts again at the first refresh tick after its last pause;
#   4. the period of one device per port on 1 to 26 ports, with the default
#      sample threads and with 2;
#   5. each round on 26 ports of three devices, and the threads and memory
#      with those 26 lines polling;
#   6. idle CPU with 0, 200 and 500 devices polling (the scheduler's run time
#      of every thread);
#   7. alarms: from the reading that decides a raise (an end) to the front
#      end's notification of its stored row, median, p90 and max
#      over 30 of each (targets 2.7 ms and 2.1 ms); a storm of 1,664 alarms
#      (26 lines x 4 devices x 16 registers crossing at once): how far behind
#      the last deciding reading the writer ended (target 0.4 s); the syncs
#      per stored change under strace (fsync, fdatasync, sync_file_range);
#   8. readings: at 200 devices (10 lines x 20, refresh 1 s) the system calls
#      per reading (strace -c -f over a window, readings counted from the
#      output) with the top calls, the same counted by perf stat where it
#      is installed (it stops no thread, so it adds no hand-offs of its own),
#      and the CPU per reading without either;
#      the same for the floor program (bench/daemon/floor: request, answer,
#      the value and its ":time" key stored, one output line; its two stores
#      as two synchronous sets and as one send) paced at the daemon's rate
#      on the same lines, and once more keeping a polling line's pauses (a
#      thread a line, one send), and the daemon's CPU per reading against
#      each. The
#      floor program comes from this tree's build (or TRQ_FLOOR), whichever
#      tree's daemon is measured.
#      Give another tree's build folder to measure it with the same script.
#   9. readings-cpu (not in the default set, about 13 minutes): the CPU and
#      the thread wake-ups per reading of the daemon and of each floor kind,
#      measured in turn five times over, and the daemon against each floor
#      by the median of the rounds' ratios. A floor's few short wake-ups a
#      reading cost what the machine's state makes them cost, which moves
#      far more from minute to minute than the daemon's figure; only floors
#      measured between the daemon's own windows make a fair ratio.
# A tree may write its output in batches, so events are timed where its peers
# see them (daemon_bench.py says how for each figure): the simulator's log of
# its requests and answers, the front end's receipt of a notification, the
# alarm rows in the database. The simulator, like the floor program, comes
# from this tree's build (or TRQ_SIM), whichever tree's daemon is measured.
# The daemon takes a fixed lock file and fixed ports, so the runs happen in
# a private network and mount namespace (root only).
# Usage: bench/daemon/daemon-bench.sh [build-dir] [figure...]   (default: build, every figure)
#   figures: startup memory chain ports rounds idle readings alarms (or one part of them:
#   idle-200 idle-500 alarm-latency alarm-storm alarm-syncs), and readings-cpu
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for f in main/TRQDevice tests/plugins/plugin_simmodbus.so; do
  [ -e "$build/$f" ] || { echo "build $f first (cmake --build $build)"; exit 1; }
done
sim=${TRQ_SIM:-$root/build/tools/serial-sim/trq-serial-sim}
[ -x "$sim" ] || { echo "build the simulator first (scripts/build.sh build --target trq-serial-sim) or name it in TRQ_SIM"; exit 1; }
if [ -z "${TRQ_PRIVATE_NS:-}" ]; then
  TRQ_PRIVATE_NS=1 exec bash "$root/tests/support/own-namespace.sh" bash "$0" "$build" "${@:2}"
fi
exec python3 "$here/daemon_bench.py" "$root" "$build" "${@:2}"
