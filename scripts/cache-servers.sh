#!/usr/bin/env bash
# Starts (or stops) a memcached and a redis server, each on a loopback address
# of its own, keeping their pid files in STATE:
#   scripts/cache-servers.sh start|stop STATE [MEMCACHED_IP REDIS_IP]
# The cache tests share the default pair (a CTest fixture); the cache
# benchmarks start their own.
set -u
action=$1
state=$2
memcached_ip=${3:-127.0.0.21}
redis_ip=${4:-127.0.0.22}
mkdir -p "$state"
case "$action" in
  start)
    "$0" stop "$state" >/dev/null 2>&1
    memcached -u root -l "$memcached_ip" -p 11211 -U 0 -m 64 -d -P "$state/memcached.pid"
    redis-server --bind "$redis_ip" --port 6379 --save '' --appendonly no --dir "$state" \
      --daemonize yes --pidfile "$state/redis.pid" --logfile "$state/redis.log"
    for _ in $(seq 1 250); do
      if (exec 3<>"/dev/tcp/$memcached_ip/11211") 2>/dev/null && (exec 3<>"/dev/tcp/$redis_ip/6379") 2>/dev/null; then
        exit 0
      fi
      sleep 0.02
    done
    echo "cache servers did not start" >&2
    exit 1
    ;;
  stop)
    # Waits until each server has gone, so its address is free again.
    for f in "$state/memcached.pid" "$state/redis.pid"; do
      if [ -f "$f" ]; then
        pid=$(cat "$f")
        kill "$pid" 2>/dev/null
        for _ in $(seq 1 250); do
          kill -0 "$pid" 2>/dev/null || break
          sleep 0.02
        done
      fi
      rm -f "$f"
    done
    exit 0
    ;;
esac
