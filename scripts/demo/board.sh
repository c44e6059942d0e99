#!/usr/bin/env bash
# The demo site's board: a file tree standing in for the unit's sysfs, and a
# feeder that moves its inputs so that the sampler has something to report.
#   scripts/demo/board.sh tree BOARD_FILE ROOT
#       creates every DI, DO and AI file the board file names, under ROOT
#   scripts/demo/board.sh feed BOARD_FILE ROOT [WATCH_PID]
#       changes the inputs until WATCH_PID (or the feeder) ends: the first DI,
#       a door contact, opens and closes every 20 s; the first AI (temperature,
#       -40..80 °C over 0..5 V) drifts round 26 °C and climbs past 35 °C for
#       a while every two minutes; the second AI (humidity, 0..100 % over
#       0..5 V) drifts round 55 %.
# Only files under ROOT are ever written.
set -euo pipefail

# The board file's logical paths of one member ("DI", "DO" or "AI"), one a line.
member_paths() {
  local file=$1 member=$2
  awk -v m="\"$member\"" '
    index($0, m ":") { inside = 1 }
    inside && /"dev"/ { s = $0; sub(/.*"dev"[ \t]*:[ \t]*"/, "", s); sub(/".*/, "", s); print s }
    inside && /\]/ { inside = 0 }
  ' "$file"
}

# The real file of a logical path; refuses any path that could leave ROOT.
under_root() {
  local root=$1 logical=$2
  case "$logical" in
    /*) ;;
    *) echo "board path not absolute: $logical" >&2; return 1 ;;
  esac
  case "/$logical/" in
    */../*|*/./*) echo "board path leaves the board root: $logical" >&2; return 1 ;;
  esac
  printf '%s%s\n' "$root" "$logical"
}

# Replaces the file's content in one step, so that a read never sees it half written.
put() {
  local file=$1 text=$2
  printf '%s\n' "$text" > "$file.new"
  mv -f "$file.new" "$file"
}

make_tree() {
  local board_file=$1 root=$2 member logical file
  for member in DI DO AI; do
    while IFS= read -r logical; do
      file=$(under_root "$root" "$logical")
      mkdir -p "$(dirname "$file")"
      [ -f "$file" ] && continue
      # Inputs at mid range until the feeder moves them: no reading looks
      # like a fault on the daemon's first pass.
      case $member in
        AI) put "$file" 2.500 ;;
        *) put "$file" 0 ;;
      esac
    done < <(member_paths "$board_file" "$member")
  done
}

# Volts of a reading on a linear input: (value - low) x 5 / (high - low).
volts() {
  awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { printf "%.3f", (v - lo) * 5 / (hi - lo) }'
}

# The real file of the member's n-th path (1-based).
nth_file() {
  local board_file=$1 root=$2 member=$3 n=$4
  under_root "$root" "$(member_paths "$board_file" "$member" | sed -n "${n}p")"
}

feed() {
  local board_file=$1 root=$2 watch=${3:-}
  local door temp_file humid_file t=0 temp humid
  door=$(nth_file "$board_file" "$root" DI 1)
  temp_file=$(nth_file "$board_file" "$root" AI 1)
  humid_file=$(nth_file "$board_file" "$root" AI 2)
  trap 'exit 0' INT TERM
  while [ -z "$watch" ] || kill -0 "$watch" 2>/dev/null; do
    # Door: closed (0) for 20 s, open (1) for 20 s.
    put "$door" $(((t / 20) % 2))
    # Temperature: a slow wave round 26 °C; from 30 s to 60 s of every 120 s
    # it runs hot, up to about 38 °C, so a newcomer sees it within a minute.
    temp=$(awk -v t="$t" 'BEGIN {
      x = 26 + 1.5 * sin(t / 15)
      p = t % 120
      if (p >= 30 && p < 60) x += 12 * sin((p - 30) * 3.14159 / 30)
      printf "%.2f", x }')
    humid=$(awk -v t="$t" 'BEGIN { printf "%.2f", 55 + 8 * sin(t / 23) }')
    put "$temp_file" "$(volts "$temp" -40 80)"
    put "$humid_file" "$(volts "$humid" 0 100)"
    sleep 1
    t=$((t + 1))
  done
}

case ${1:-} in
  tree) make_tree "$2" "$3" ;;
  feed) feed "$2" "$3" "${4:-}" ;;
  *) echo "usage: $0 tree BOARD_FILE ROOT | feed BOARD_FILE ROOT [WATCH_PID]" >&2; exit 2 ;;
esac
