#!/usr/bin/env bash
# SetCacheValue calls per second (memcached and redis, 1 and 8 threads) next
# to redis-benchmark SET with 1 and 8 clients, on this machine in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
state=$(mktemp -d)
trap 'bash "$root/scripts/cache-servers.sh" stop "$state"; rm -rf "$state"' EXIT
bash "$root/scripts/cache-servers.sh" start "$state" 127.0.0.31 127.0.0.32
BENCH_MEMCACHED_IP=127.0.0.31 BENCH_REDIS_IP=127.0.0.32 "$build/bench/core/cache/cache_bench" "$@"
echo "redis-benchmark (one SET per request; SetCacheValue makes two):"
for clients in 1 8; do
  printf 'clients %s: ' "$clients"
  redis-benchmark -h 127.0.0.32 -p 6379 -c "$clients" -n 100000 -t set -q | tr '\r' '\n' | grep 'requests per second'
done
