#!/usr/bin/env bash
# Fault runs of the whole daemon, with one result line per run:
#   cache       the cache server stopped and started again
#   central     the central server gone and back
#   serial      a serial device that goes silent and answers again
#   database    the main file locked by another writer beyond the retry series
#   sigkill     the daemon killed with SIGKILL while it writes alarms
#   alarm-lock  an alarm that begins and ends while another writer holds the
#               main file for 20 s: stored afterwards, raised and ended, with
#               the offsets of its stored times from the engine's decisions
#   alarm-kill  the daemon killed with SIGKILL while alarm writes are kept for
#               later, then started again: each kept alarm stored once
#   alarm-writer-40, alarm-writer-90  readings that cross their threshold
#               every 8 s on two lines while another writer holds the main
#               file for 40 s / 90 s: every alarm stored once, raised and
#               ended, and the steady devices' longest gap between readings
#               under the lock against the same run's no-lock control
#   alarm-refused  a raise the database refuses for good and another kept
#               behind it under a 20 s lock: the refused one set aside with
#               its line, the other stored right after the release
#   alarm-full-disk  the journal on a small filesystem that fills, a kill,
#               space freed and a restart: every journalled raise stored once
#   alarm-full-disk-episode  an alarm raised and ended on a filesystem that
#               is full (held in memory), space back 20 s later: stored
#               without a restart, with the offsets of its stored times from
#               the decisions
#   alarm-journal-removed, alarm-journal-replaced  the journal removed (or
#               replaced by an empty file) while alarms begin and end, then a
#               kill under a 20 s lock: every episode stored once after the
#               restart
#   clock-steps  the wall clock set back an hour, then forward two
#               (libfaketime, the monotonic clock left alone): readings per
#               20 s before and after each step, and an episode during the
#               step stored with the times of the clock as set
#   alarm-garbage  readings that cross their threshold every 8 s on two lines
#               while the main file is overwritten in place by garbage for
#               30 s, then written back: every alarm kept, none set aside,
#               each stored once, raised and ended
#   alarm-replaced  the same while the main file is removed for 30 s, then a
#               copy put back under its name: every alarm stored once in the
#               new file, without a restart
#   sigpipe     the daemon's output read by a reader that goes away after 20
#               lines ("TRQDevice | head -n 20"): an alarm raised and ended
#               afterwards is stored, and the daemon runs until killed
#   output-stalled  the daemon's output to a pipe of one page whose reader
#               stops reading: polls meanwhile, an alarm raised and ended
#               meanwhile stored, the lines dropped as counted once read again
#   output-stalled-20s  polls per 20 s with the reader reading and stalled
#   notify-slow three alarms at once, the front end answering each after 6 s:
#               the notifications' arrival times, how many were answered
#   stop        SIGTERM while 24 devices report: the lines that arrived after
#               the signal, readings answered against their lines written
#   central-silent  a central server that completes TLS but never answers the login
#   bridge-idle     a bridge client that connects and then does nothing
#   bridge-polled   a bridge client that only listens to a polled port: kept
#                   past the time-out while the traffic flows to it, the next
#                   served once it leaves
#   liveview-frozen live-view clients up to ws_max_clients that freeze with
#                   their sockets open: closed after the time-out, the next served
#   relay-pulse     a door's relay pulsed through the RPC every 2 s: another
#                   port's longest gap between readings, without and with
#   silent-written  a silent device whose neighbour the RPC writes every 3 s:
#                   when its communication failure is raised, against a
#                   silent device alone on its line
#   starved-chain   a silent device the RPC commands every 3 s for 120 s:
#                   how often its answering neighbour is polled meanwhile
#   device-throws   a meter of an outside plug-in whose every request throws,
#                   against a healthy meter in its place: how long the daemon
#                   lives, its line-mate's and another line's readings in 20 s,
#                   when its communication failure is raised
#   device-hangs    a meter whose request never returns (bound 3 s): the
#                   line-mate's first reading after the hang, when the meter's
#                   failure is raised, what the port's bridge carried after
#                   the hang against before it
#   network-lines-200  200 network serial lines under a 3 GB address space
#                   (ulimit -v), with the call threads' default stack and with
#                   256 KiB: whether the daemon lives, readings in 20 s, its
#                   threads, VmSize and RSS
#   rpc-held        the RPC port held by another program at start-up: the
#                   unit polls meanwhile; the RPC answers once it is freed
# All of them are tests of daemon_runs_test. cache, central, serial, sigpipe,
# output-stalled, bridge-idle, bridge-polled, liveview-frozen and rpc-held
# also run in the test suite, as do shorter checks of the throwing, hanging
# and late-calling meters; the others take a minute or more and run only
# here. Everything runs in a private network and mount namespace, because the
# daemon takes a fixed lock file and fixed ports.
# Usage: bench/daemon/fault-runs.sh [build-dir] [gtest filter]   (root only)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
filter=${2:-FaultRun.*:AlarmJournalRun.*:AlarmWriterRun.*:PeerRun.*:LineRun.*:DeviceFaultRun.DISABLED_*}
test=$build/tests/main/daemon_runs_test
[ -x "$test" ] || { echo "build the daemon_runs_test target first ($test)"; exit 1; }
log=$(mktemp /tmp/trq-fault-runs.XXXXXX.log)
status=0
bash "$root/tests/support/own-namespace.sh" "$test" --gtest_also_run_disabled_tests --gtest_filter="$filter" \
  >"$log" 2>&1 || status=$?
grep -E '^(fault-run |\[  (     OK|FAILED  ) \])' "$log" || true
echo "full output: $log"
exit $status
