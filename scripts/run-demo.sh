#!/usr/bin/env bash
# Runs the daemon on a demo site: installs what is missing, builds, makes the
# demo working directory (scripts/demo/site.sh), starts its helpers - a
# memcached when none answers, the serial device simulator on a pseudo-terminal
# and the feeder that moves the board's inputs - and runs TRQDevice in the
# foreground there. Ctrl-C stops the daemon and every helper this script started.
# Arguments go to TRQDevice. For tests and tinkering:
#   DEMO_SITE     the site folder (default: demo/ in the checkout)
#   DEMO_BUILD    the build tree (default: build/ in the checkout)
#   DEMO_DAEMON   the daemon to run (default: the build tree's; e.g. one
#                 unpacked from the package)
#   DEMO_NO_SETUP=1  installs and builds nothing (the build tree is ready)
#   DEMO_CACHE_IP the memcached address (default 127.0.0.1, port 11211)
#   DEMO_RAMP_MS  period of the simulated temperature's ramp (default 40000)
# Nothing is written outside the site folder and the build tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
site=${DEMO_SITE:-$root/demo}
build=${DEMO_BUILD:-$root/build}
cache_ip=${DEMO_CACHE_IP:-127.0.0.1}
if [ -z "${DEMO_NO_SETUP:-}" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
bash scripts/demo/site.sh "$site" "$build"

helpers=()
stop_helpers() {
  local pid
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$site/board/dev/ttyS1"
}
trap stop_helpers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to 10 s for a command to succeed.
wait_for() {
  for _ in $(seq 1 200); do "$@" && return 0; sleep 0.05; done
  return 1
}
cache_up() { (exec 3<>"/dev/tcp/$cache_ip/11211") 2>/dev/null; }

# The web front end's cache: a memcached of our own when none answers.
if ! cache_up; then
  memcached -u root -l "$cache_ip" -p 11211 -U 0 &
  helpers+=($!)
  wait_for cache_up || { echo "memcached did not start on $cache_ip" >&2; exit 1; }
fi

# The simulated devices: the simulator serves a pseudo-terminal of its own,
# which the board's first serial port ("/dev/ttyS1" in the board file) names
# through a link in the board tree.
"$build/tools/serial-sim/trq-serial-sim" --control "$site/sim-control" >"$site/sim.out" &
helpers+=($!)
wait_for grep -q '^serving ' "$site/sim.out" || { echo "trq-serial-sim did not start" >&2; exit 1; }
pty=$(sed -n 's/^serving //p' "$site/sim.out")
mkdir -p "$site/board/dev"
ln -sfn "$pty" "$site/board/dev/ttyS1"

# Ends by itself when this script has gone, whatever way it went.
bash scripts/demo/board.sh feed "$site/trq818q_config.json" "$site/board" $$ &
helpers+=($!)

opt() { sed -n "s/^$1=//p" "$site/TRQDevice.conf" | tail -n 1; }
cat <<MSG
== TRQDevice demo site in $site - stop it with Ctrl-C
   devices 3001-3003: trq-serial-sim on $pty (serial port 1), scripted by sim-control
     (add the line "slave 2 silent" there and 3002's communication failure is raised)
   cache: memcached $cache_ip:11211, keys "3001".."3003" (readings) + ":time", "feed_php_dog"
   alarm: 3001's temperature (reg1) passes 35 every $((${DEMO_RAMP_MS:-40000} / 1000)) s; see it raised and ended with
     sqlite3 $site/TRQDevice.db 'select id,data_id,signal_id,subject,end_status from alert'
   RPC 127.0.0.1:$(opt thrift_port), live view ws://127.0.0.1:$(opt ws_port), serial bridge of port 1 on TCP 9500
   board files under board/: door DI 0 turns every 20 s, AI 0 (temperature) and AI 1 drift
   all at a glance: bash scripts/demo/look.sh $site
MSG

cd "$site"
"${DEMO_DAEMON:-$build/main/TRQDevice}" --cache_server_ip "$cache_ip" "$@"
