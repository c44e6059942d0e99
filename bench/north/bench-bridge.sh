#!/usr/bin/env bash
# Serial bridge next to ser2net on one pty, and the live view's push path.
# The daemon's per-chunk lines go to /dev/null; the figures to the terminal.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
command -v ser2net >/dev/null || { echo "ser2net is missing (scripts/install-deps.sh installs it)"; exit 1; }
# The bridge and the live view first, then ser2net on the same pty, each
# group in a process of its own.
for group in 'trq_bridge|ws/' 'ser2net/'; do
  timeout 300 "$build/bench/north/bridge_bench" --benchmark_filter="$group" --benchmark_out=/dev/stderr \
    --benchmark_out_format=console "$@" 2>&1 >/dev/null
done
