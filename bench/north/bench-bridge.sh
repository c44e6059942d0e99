#!/usr/bin/env bash
# Serial bridge next to ser2net on one pty, and the live view's push path.
# The daemon's per-chunk lines go to /dev/null; the figures to the terminal.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
command -v ser2net >/dev/null || { echo "ser2net is missing (scripts/install-deps.sh installs it)"; exit 1; }
"$build/bench/north/bridge_bench" --benchmark_out=/dev/stderr --benchmark_out_format=console "$@" 2>&1 >/dev/null
