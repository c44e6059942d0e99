#!/usr/bin/env bash
# Makes (or brings up to date) the demo site's working directory:
#   scripts/demo/site.sh SITE BUILD_DIR
# the options file, the unit's TLS files, the board file and its tree, both
# database files with the demo's rows, the driver plug-in of the simulated
# devices and the simulator's control file. Files a newcomer may have edited
# (options, control file) are kept; the database files are made again when
# the schema or the demo's rows changed. Only files under SITE are written.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
site=$1
build=$2
# Period of the temperature ramp of the simulated devices (ms).
ramp_ms=${DEMO_RAMP_MS:-40000}

mkdir -p "$site"
[ -f "$site/TRQDevice.conf" ] || cp "$here/TRQDevice.conf" "$site/TRQDevice.conf"
# The demo's own TLS files; their key's pass phrase is key_pass in the demo options.
[ -f "$site/device.key" ] ||
  bash "$root/scripts/make-unit-certs.sh" "$site" "$(sed -n 's/^key_pass=//p' "$site/TRQDevice.conf")"
[ -f "$site/trq818q_config.json" ] || cp "$here/trq818q_config.json" "$site/trq818q_config.json"
# The board's files live under the site, never in the machine's own /sys.
grep -q '^board_root=' "$site/TRQDevice.conf" || printf 'board_root=board\n' >>"$site/TRQDevice.conf"
bash "$here/board.sh" tree "$site/trq818q_config.json" "$site/board"

# Database files: the schema and the demo's rows; made again when either changed.
stamp=$(cat "$root/db/schema.sql" "$here/demo-rows.sql" | cksum)
if [ "$(cat "$site/.rows" 2>/dev/null)" != "$stamp" ]; then
  rm -f "$site/TRQDevice.db" "$site/TRQDevice_history.db" "$site/.rows"
  sqlite3 "$site/TRQDevice_history.db" <"$root/db/schema.sql"
  cat "$root/db/schema.sql" "$here/demo-rows.sql" | sqlite3 "$site/TRQDevice.db"
  printf '%s\n' "$stamp" >"$site/.rows"
fi

# Driver plug-in folders; the simulated devices are polled through "simmodbus".
mkdir -p "$site/DIPlugins" "$site/AIPlugins" "$site/SPPlugins" "$site/SocketPlugins"
cp -f "$build/tests/plugins/plugin_simmodbus.so" "$site/SPPlugins/simmodbus.so"

# What the simulated devices on the first serial port answer. The simulator
# reads this file again whenever it changes.
[ -f "$site/sim-control" ] || cat >"$site/sim-control" <<EOF
# Simulated devices on serial port 1 (data_id 3001 to 3003 in the device table).
# Edit while the demo runs, e.g. "slave 2 silent" then "slave 2 answer".
# 3001: humidity (reg 0) and a temperature (reg 1) that climbs from 20 to 45
# and falls back, again and again; above 35 its alarm is raised.
reg 1 0 const 55
reg 1 1 ramp 20 45 $ramp_ms
# 3002: mains voltage and frequency.
reg 2 0 const 230
reg 2 1 const 50
# 3003: a load that rises slowly.
reg 3 0 ramp 0 100 60000
reg 3 1 const 7
slave 1 answer
slave 2 answer
slave 3 answer
EOF
