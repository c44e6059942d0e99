#!/usr/bin/env bash
# Runs the daemon on a demo site: installs what is missing, builds, makes a
# demo working directory with a board tree of its own, starts a feeder that
# moves the board's inputs and runs TRQDevice in the foreground there.
# Ctrl-C stops the daemon, the feeder and the memcached this script started.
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
# The board's files live under the site, never in the machine's own /sys.
grep -q '^board_root=' "$site/TRQDevice.conf" || printf 'board_root=board\n' >> "$site/TRQDevice.conf"
bash scripts/demo/board.sh tree "$site/trq818q_config.json" "$site/board"
if [ -f db/schema.sql ]; then
  for db in TRQDevice.db TRQDevice_history.db; do
    [ -f "$site/$db" ] || sqlite3 "$site/$db" < db/schema.sql
  done
  [ -f scripts/demo/demo-rows.sql ] && [ ! -f "$site/.rows" ] && sqlite3 "$site/TRQDevice.db" < scripts/demo/demo-rows.sql && touch "$site/.rows"
fi

feeder=
stop_helpers() {
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null
  [ -f "$site/memcached.pid" ] && kill "$(cat "$site/memcached.pid")" 2>/dev/null
  rm -f "$site/memcached.pid"
}
trap stop_helpers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The web front end's cache: a local memcached when none is running.
if ! (exec 3<>/dev/tcp/127.0.0.1/11211) 2>/dev/null; then
  memcached -u root -l 127.0.0.1 -p 11211 -d -P "$site/memcached.pid"
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/11211) 2>/dev/null && break
    sleep 0.05
  done
fi

# Ends by itself when this script has gone, whatever way it went.
bash scripts/demo/board.sh feed "$site/trq818q_config.json" "$site/board" $$ &
feeder=$!

opt() { sed -n "s/^$1=//p" "$site/TRQDevice.conf" | tail -n 1; }
cat <<MSG
== TRQDevice demo site: $site
   RPC (Thrift) 127.0.0.1:$(opt thrift_port), live view (WebSocket) port $(opt ws_port)
   memcached 127.0.0.1:11211: "feed_php_dog" (liveness), "s105" (channels, after RPC box action 105)
   alarms: sqlite3 $site/TRQDevice.db 'select * from alert'
   board files under $site/board: the door (DI 0) opens and closes every 20 s,
   temperature (AI 0) and humidity (AI 1) drift, the temperature passes 35 °C every 2 minutes
   stop: Ctrl-C
MSG

cd "$site"
"$root/build/main/TRQDevice" "$@"
