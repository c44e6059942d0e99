#!/usr/bin/env bash
# Builds every libFuzzer target in tests/fuzz and runs each for a bounded
# time: scripts/fuzz.sh [SECONDS] (default 20; CI uses the default);
# scripts/fuzz.sh --build-only builds them and runs nothing.
#
# A target is tests/fuzz/NAME_fuzz.cpp, listed in tests/fuzz/CMakeLists.txt
# with the libraries it links, and NAME_fuzz.seeds/ beside it holds the
# inputs its corpus starts from. The targets are built in the sanitizer tree
# (scripts/sanitizer-tree.sh asan), from the same libraries its tests link;
# each run's corpus and log stay in build-asan/fuzz. The targets run side by
# side, as many at once as there are cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
fuzz=$root/tests/fuzz
bin=$root/build-asan/tests/fuzz
out=$root/build-asan/fuzz
jobs=$(nproc)

bash "$root/scripts/sanitizer-tree.sh" asan --target fuzz_targets
[ "$seconds" = --build-only ] && exit 0
mkdir -p "$out"
targets=()
for target in "$fuzz"/*_fuzz.cpp; do targets+=("$(basename "$target" .cpp)"); done

# Runs one target for the bounded time; its log keeps the fuzzer's output.
run_one() {
  local name=$1 corpus=$out/$1.corpus
  mkdir -p "$corpus"
  [ -d "$fuzz/$name.seeds" ] && cp -n "$fuzz/$name.seeds"/* "$corpus"/ 2>/dev/null || true
  "$bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" \
    > "$out/$name.log" 2>&1
}

# Runs every target, at most $jobs at once; prints the log tail of each one
# that failed and answers 1 when any did.
run_all() {
  local failed=0 pids=() i name
  for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
    run_one "$name" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "${targets[$i]}: the run failed"
      tail -n 60 "$out/${targets[$i]}.log"
    fi
  done
  return $failed
}

echo "fuzzing each target for ${seconds}s, $jobs at once"
run_all
for name in "${targets[@]}"; do
  echo "$name: $(grep -E '^(stat::number_of_executed_units|Done)' "$out/$name.log" | tr '\n' ' ')"
done
