#!/usr/bin/env bash
# Builds every libFuzzer target in tests/fuzz with clang 14 and runs each for
# a bounded time: scripts/fuzz.sh [SECONDS] (default 20; CI uses the default).
# A target is tests/fuzz/NAME_fuzz.cpp; NAME_fuzz.sources beside it lists the
# project sources it is compiled with, one path per line from the root, and
# NAME_fuzz.libs its further compiler flags and libraries, NAME_fuzz.thrift the
# Thrift IDL files whose generated C++ it needs. Targets build and run side by side,
# as many at once as there are cores; compiles go through ccache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
out=$root/build-fuzz
jobs=$(nproc)
mkdir -p "$out"
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cxx=(clang++-14)
command -v ccache >/dev/null && cxx=(ccache clang++-14)
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -DBOOST_ASIO_NO_DEPRECATED -I"$root")

# Compiles one target's sources to objects (so ccache can keep them), then links.
build_one() {
  local name=$1 dir=$out/$1.obj objs=() sources=("$root/tests/fuzz/$1.cpp") libs=() line
  if [ -f "$root/tests/fuzz/$name.sources" ]; then
    while read -r line; do
      [ -n "$line" ] && [ "${line:0:1}" != "#" ] && sources+=("$root/$line")
    done < "$root/tests/fuzz/$name.sources"
  fi
  [ -f "$root/tests/fuzz/$name.libs" ] && read -r -a libs < "$root/tests/fuzz/$name.libs"
  mkdir -p "$dir"
  local cflags=() lflags=() f
  if [ -f "$root/tests/fuzz/$name.thrift" ]; then
    # Generated as the build does it, never committed; the compiler's output is
    # ours to build but not ours to keep warning-free.
    mkdir -p "$dir/gen"
    while read -r line; do
      [ -n "$line" ] && [ "${line:0:1}" != "#" ] && thrift --gen cpp:no_skeleton -out "$dir/gen" "$root/$line"
    done < "$root/tests/fuzz/$name.thrift"
    sources+=("$dir"/gen/*.cpp)
    cflags+=(-I"$dir/gen")
  fi
  for f in "${libs[@]}"; do [ "${f:0:2}" = -l ] && lflags+=("$f") || cflags+=("$f"); done
  for src in "${sources[@]}"; do
    local obj=$dir/$(echo "${src#"$root"/}" | tr / _).o
    "${cxx[@]}" "${flags[@]}" "${cflags[@]}" -c "$src" -o "$obj"
    objs+=("$obj")
  done
  clang++-14 "${flags[@]}" "${objs[@]}" "${lflags[@]}" -o "$out/$name"
}

# Runs one target for the bounded time; its log keeps the fuzzer's output.
run_one() {
  local name=$1 corpus=$out/$1.corpus
  mkdir -p "$corpus"
  [ -d "$root/tests/fuzz/$name.seeds" ] && cp -n "$root/tests/fuzz/$name.seeds"/* "$corpus"/ 2>/dev/null || true
  "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" \
    > "$out/$name.log" 2>&1
}

# Runs fn over every target, at most $jobs at once; prints the log tail of
# each one that failed and answers 1 when any did.
for_each_target() {
  local fn=$1 failed=0 pids=() names=() i
  shopt -s nullglob
  for target in "$root"/tests/fuzz/*_fuzz.cpp; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
    names+=("$(basename "$target" .cpp)")
    "$fn" "${names[-1]}" > "$out/${names[-1]}.$fn.out" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "${names[$i]}: $fn failed"
      tail -n 60 "$out/${names[$i]}.$fn.out"
      [ -f "$out/${names[$i]}.log" ] && [ "$fn" = run_one ] && tail -n 60 "$out/${names[$i]}.log"
    fi
  done
  return $failed
}

for_each_target build_one
echo "fuzzing each target for ${seconds}s, $jobs at once"
for_each_target run_one
for log in "$out"/*_fuzz.log; do
  echo "$(basename "$log" .log): $(grep -E '^(stat::number_of_executed_units|Done)' "$log" | tr '\n' ' ')"
done
