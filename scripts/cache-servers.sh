#!/usr/bin/env bash
# CTest fixture: starts (or stops) the memcached and redis servers that the
# cache tests share, each on a loopback address of its own.
set -u
action=$1
state=$2
mkdir -p "$state"
case "$action" in
  start)
    "$0" stop "$state" >/dev/null 2>&1
    memcached -u root -l 127.0.0.21 -p 11211 -U 0 -m 64 -d -P "$state/memcached.pid"
    redis-server --bind 127.0.0.22 --port 6379 --save '' --appendonly no --dir "$state" \
      --daemonize yes --pidfile "$state/redis.pid" --logfile "$state/redis.log"
    for _ in $(seq 1 250); do
      if (exec 3<>/dev/tcp/127.0.0.21/11211) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.22/6379) 2>/dev/null; then
        exit 0
      fi
      sleep 0.02
    done
    echo "cache servers did not start" >&2
    exit 1
    ;;
  stop)
    for f in "$state/memcached.pid" "$state/redis.pid"; do
      [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null
      rm -f "$f"
    done
    exit 0
    ;;
esac
