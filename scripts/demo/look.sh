#!/usr/bin/env bash
# What the running demo site shows, at a glance:
#   scripts/demo/look.sh [SITE]      (default: demo/ in the checkout)
# the simulated devices' latest readings in the cache (registers, high byte
# first, as the "simmodbus" driver reports them) with their time companions,
# the liveness key and the latest alarm rows. Reads only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
site=${1:-$root/demo}
cache_ip=${DEMO_CACHE_IP:-127.0.0.1}

# The value of one cache key as unsigned bytes, or nothing when it is absent.
cache_bytes() {
  local header n
  exec 3<>"/dev/tcp/$cache_ip/11211" || return 1
  printf 'get %s\r\n' "$1" >&3
  IFS=' ' read -r -t 5 header _ _ n <&3 || true
  [ "$header" = VALUE ] && head -c "${n%$'\r'}" <&3 | od -An -v -tu1
  exec 3<&-
}

# Pairs of bytes as 16-bit registers.
registers() { tr -s ' \n' '\n\n' | awk 'NF { b[n++] = $1 } END { for (i = 0; i + 1 < n; i += 2) printf "%d ", b[i] * 256 + b[i + 1] }'; }
# Bytes as the text they spell.
text() { tr -s ' \n' '\n\n' | awk 'NF { printf "%c", $1 }'; }

echo "cache $cache_ip:11211"
for id in 3001 3002 3003; do
  printf '  %s: registers %s at %s\n' "$id" "$(cache_bytes "$id" | registers)" \
    "$(date -d "@$(cache_bytes "$id:time" | text)" +%T 2>/dev/null || echo '-')"
done
printf '  feed_php_dog: %s\n' "$(cache_bytes feed_php_dog | text)"
echo "latest alarms (end_status 0 open, 3 ended)"
sqlite3 -readonly -header -column "$site/TRQDevice.db" \
  'select id, data_id, signal_id, subject, end_status, added_datetime, restore_datetime
   from alert order by id desc limit 5'
