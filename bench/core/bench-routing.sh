#!/usr/bin/env bash
# The report side's figures (routing_bench) with their references in one run:
# memcached and redis on their own loopback addresses, then redis-benchmark
# SET with one client next to the SendSP and SetCacheValue rates.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
state=$(mktemp -d)
trap 'bash "$root/scripts/cache-servers.sh" stop "$state"; rm -rf "$state"' EXIT
bash "$root/scripts/cache-servers.sh" start "$state" 127.0.0.33 127.0.0.34
BENCH_MEMCACHED_IP=127.0.0.33 BENCH_REDIS_IP=127.0.0.34 "$build/bench/core/routing_bench" "$@"
echo "redis-benchmark (one SET per request; a report makes two):"
redis-benchmark -h 127.0.0.34 -p 6379 -c 1 -n 50000 -d 64 -t set -q | tr '\r' '\n' | grep 'requests per second'
