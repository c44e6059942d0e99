#!/usr/bin/env bash
# Runs the daemon on a demo site: installs what is missing, builds, makes a
# demo working directory and starts TRQDevice in the foreground there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

site=$root/demo
mkdir -p "$site"
[ -f "$site/TRQDevice.conf" ] || cp scripts/demo/TRQDevice.conf "$site/TRQDevice.conf"
# The demo's own TLS files; their key's pass phrase is key_pass in the demo options.
[ -f "$site/device.key" ] || bash scripts/make-unit-certs.sh "$site" "$(sed -n 's/^key_pass=//p' "$site/TRQDevice.conf")"
[ -f "$site/trq818q_config.json" ] || cp scripts/demo/trq818q_config.json "$site/trq818q_config.json"
if [ -f db/schema.sql ]; then
  for db in TRQDevice.db TRQDevice_history.db; do
    [ -f "$site/$db" ] || sqlite3 "$site/$db" < db/schema.sql
  done
  [ -f scripts/demo/demo-rows.sql ] && [ ! -f "$site/.rows" ] && sqlite3 "$site/TRQDevice.db" < scripts/demo/demo-rows.sql && touch "$site/.rows"
fi

# The web front end's cache: a local memcached when none is running.
if ! (exec 3<>/dev/tcp/127.0.0.1/11211) 2>/dev/null; then
  memcached -u root -l 127.0.0.1 -p 11211 -d
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/11211) 2>/dev/null && break
    sleep 0.05
  done
fi

cd "$site"
exec "$root/build/main/TRQDevice" "$@"
