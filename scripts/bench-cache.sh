#!/usr/bin/env bash
# SetCacheValue calls per second (memcached and redis, 1 and 8 threads) next
# to redis-benchmark SET with 1 and 8 clients, on this machine in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
state=$(mktemp -d)
trap 'kill $(cat "$state"/*.pid 2>/dev/null) 2>/dev/null; rm -rf "$state"' EXIT
memcached -u root -l 127.0.0.31 -p 11211 -d -P "$state/memcached.pid"
redis-server --bind 127.0.0.32 --port 6379 --save '' --appendonly no --dir "$state" \
  --daemonize yes --pidfile "$state/redis.pid" --logfile "$state/redis.log"
sleep 0.3
BENCH_MEMCACHED_IP=127.0.0.31 BENCH_REDIS_IP=127.0.0.32 "$build/bench/core/cache/cache_bench" "$@"
echo "redis-benchmark (one SET per request; SetCacheValue makes two):"
for clients in 1 8; do
  printf 'clients %s: ' "$clients"
  redis-benchmark -h 127.0.0.32 -p 6379 -c "$clients" -n 100000 -t set -q | tr '\r' '\n' | grep 'requests per second'
done
