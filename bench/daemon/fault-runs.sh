#!/usr/bin/env bash
# Fault runs of the whole daemon, with one result line per run:
#   cache     the cache server stopped and started again
#   central   the central server gone and back
#   serial    a serial device that goes silent and answers again
#   database  the main file locked by another writer beyond the retry series
#   sigkill   the daemon killed with SIGKILL while it writes alarms
#   central-silent  a central server that completes TLS but never answers the login
#   bridge-idle     a bridge client that connects and then does nothing
# cache, central, serial (fault_runs_test) and bridge-idle (peer_runs_test)
# also run in the test suite; database, sigkill and central-silent take a
# minute or more and run only here. Everything runs in a private network and
# mount namespace, because the daemon takes a fixed lock file and fixed ports.
# Usage: bench/daemon/fault-runs.sh [build-dir] [gtest filter]   (root only)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
filter=${2:-FaultRun.*:PeerRun.*}
tests=("$build/tests/main/fault_runs_test" "$build/tests/main/peer_runs_test")
for test in "${tests[@]}"; do
  [ -x "$test" ] || { echo "build the fault_runs_test and peer_runs_test targets first ($test)"; exit 1; }
done
lock=$(mktemp /tmp/trq-faults-lock.XXXXXX)
trap 'rm -f "$lock"' EXIT
log=$(mktemp /tmp/trq-fault-runs.XXXXXX.log)
status=0
set +e
for test in "${tests[@]}"; do
  unshare --net --mount bash -c \
    'ip link set lo up && touch /tmp/trqdevice.pid && mount --bind "$1" /tmp/trqdevice.pid && shift && exec "$@"' \
    _ "$lock" "$test" --gtest_also_run_disabled_tests --gtest_filter="$filter" >>"$log" 2>&1 || status=1
done
set -e
grep -E '^(fault-run |\[  (     OK|FAILED  ) \])' "$log" || true
echo "full output: $log"
exit $status
