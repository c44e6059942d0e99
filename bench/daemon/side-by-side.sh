#!/usr/bin/env bash
# Two trees' whole-daemon figures side by side, measured in the same run:
# each figure runs for one build and then for the other (which goes first
# alternates from figure to figure, so a change in the machine's load favours
# neither), and its lines are printed in pairs, a line both runs printed alike
# once. The floor program of the readings figure and the simulator whose log
# times the polls come from AFTER_BUILD (or TRQ_FLOOR, TRQ_SIM), so a tree
# before them needs neither. TRQ_FIRST=after measures the after tree first
# for the first figure (and so for every other one), for runs repeated with
# each order.
# Usage: bench/daemon/side-by-side.sh BEFORE_BUILD AFTER_BUILD [figure...]
#   figures as daemon-bench.sh names them; by default
#   idle-200 idle-500 readings alarms ports rounds memory
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { sed -n '11,13s/^# //p' "$0"; exit 2; }
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
shift 2
figures=("$@")
[ ${#figures[@]} -gt 0 ] || figures=(idle-200 idle-500 readings alarms ports rounds memory)
if [ -z "${TRQ_FLOOR:-}" ] && [ -x "$after/bench/daemon/floor/reading_floor" ]; then
  export TRQ_FLOOR=$after/bench/daemon/floor/reading_floor
fi
if [ -z "${TRQ_SIM:-}" ] && [ -x "$after/tools/serial-sim/trq-serial-sim" ]; then
  export TRQ_SIM=$after/tools/serial-sim/trq-serial-sim
fi
out=$(mktemp -d /tmp/trq-side-by-side.XXXXXX)
trap 'rm -rf "$out"' EXIT

echo "== before: $before"
echo "== after:  $after"
n=0
first=0
[ "${TRQ_FIRST:-before}" = after ] && first=1
for figure in "${figures[@]}"; do
  order=(before after)
  (((n + first) % 2)) && order=(after before)
  for which in "${order[@]}"; do
    [ "$which" = before ] && build=$before || build=$after
    bash "$here/daemon-bench.sh" "$build" "$figure" >"$out/$which" 2>&1 || echo "(the run failed: $?)" >>"$out/$which"
  done
  echo "== $figure (first measured: ${order[0]})"
  python3 - "$out/before" "$out/after" <<'PAIR'
import sys
from itertools import zip_longest
before, after = (open(p).read().splitlines() for p in sys.argv[1:3])
for b, a in zip_longest(before, after):
    if b == a:
        print("         " + b)
        continue
    if b is not None:
        print("  before " + b)
    if a is not None:
        print("  after  " + a)
PAIR
  n=$((n + 1))
done
