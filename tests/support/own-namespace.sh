#!/usr/bin/env bash
# Runs a program that starts the whole daemon (a test program, a benchmark) in
# a network and mount namespace of its own: its own loopback for the daemon's
# fixed ports and its own instance lock file, so such programs can run side by
# side.
#   own-namespace.sh PROGRAM [ARGS...]
set -euo pipefail
lock=$(mktemp /tmp/trq-test-lock.XXXXXX)
trap 'rm -f "$lock"' EXIT
# The daemon's lock file is bound over; the host's own must exist for that
# (made empty when missing, never cut short).
: >> /tmp/trqdevice.pid
unshare --net --mount bash -c 'ip link set lo up && mount --bind "$1" /tmp/trqdevice.pid && shift && exec "$@"' \
  _ "$lock" "$@"
