#!/usr/bin/env bash
# Builds every libFuzzer target in tests/fuzz with clang 14 and runs each for
# a bounded time: scripts/fuzz.sh [SECONDS] (default 20; CI uses the default).
# A target is tests/fuzz/NAME_fuzz.cpp; NAME_fuzz.sources beside it lists the
# project sources it is compiled with, one path per line from the root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
out=$root/build-fuzz
mkdir -p "$out"
shopt -s nullglob
for target in "$root"/tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  sources=()
  if [ -f "$root/tests/fuzz/$name.sources" ]; then
    while read -r line; do
      [ -n "$line" ] && [ "${line:0:1}" != "#" ] && sources+=("$root/$line")
    done < "$root/tests/fuzz/$name.sources"
  fi
  libs=()
  [ -f "$root/tests/fuzz/$name.libs" ] && read -r -a libs < "$root/tests/fuzz/$name.libs"
  clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DBOOST_ASIO_NO_DEPRECATED -I"$root" "$target" "${sources[@]}" "${libs[@]}" -o "$out/$name"
  corpus=$out/$name.corpus
  mkdir -p "$corpus"
  [ -d "$root/tests/fuzz/$name.seeds" ] && cp -n "$root/tests/fuzz/$name.seeds"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" \
    > "$out/$name.log" 2>&1 || { tail -n 60 "$out/$name.log"; exit 1; }
  grep -E '^(stat::number_of_executed_units|Done)' "$out/$name.log" || true
done
