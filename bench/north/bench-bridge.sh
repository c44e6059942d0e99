#!/usr/bin/env bash
# Serial bridge next to ser2net on one pty, and the live view's push path.
# The daemon's per-chunk lines go to /dev/null; the figures to the terminal.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
command -v ser2net >/dev/null || { echo "ser2net is missing (scripts/install-deps.sh installs it)"; exit 1; }
# The benchmark starts ser2net with this pid file.
reference_pid=/tmp/trq-bench-ser2net.pid
figures=$(mktemp)
stop_reference() {
  local pid
  pid=$(cat "$reference_pid" 2>/dev/null || true)
  if [[ "$pid" =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = ser2net ]; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$reference_pid"
}
trap 'stop_reference; rm -f "$figures"' EXIT
# The figures go to a file of their own and are printed from there: writing
# them to /dev/stderr would truncate a log file the caller redirected into.
# The bridge and the live view first, then ser2net on the same pty, each
# group in a process of its own.
status=0
for group in 'trq_bridge|ws/' 'ser2net/'; do
  : >"$figures"
  timeout -k 10 300 "$build/bench/north/bridge_bench" --benchmark_filter="$group" --benchmark_out="$figures" \
    --benchmark_out_format=console "$@" 2>&1 >/dev/null || status=$?
  cat "$figures"
  stop_reference
done
exit "$status"
