#!/usr/bin/env bash
# Builds every libFuzzer target in tests/fuzz with clang 14 and runs each for
# a bounded time: scripts/fuzz.sh [SECONDS] (default 20; CI uses the default);
# scripts/fuzz.sh --build-only builds them and runs nothing.
#
# A target is tests/fuzz/NAME_fuzz.cpp. Beside it:
#   NAME_fuzz.sources  the project sources it is compiled with, one path per
#                      line from the root (a new source: add its line here);
#   NAME_fuzz.libs     the libraries it links (-l...) and compiler flags its
#                      sources need;
#   NAME_fuzz.thrift   the Thrift IDL files whose generated C++ it needs;
#   NAME_fuzz.seeds/   the inputs its corpus starts from.
# All targets share one flavour: each source is compiled once however many
# targets list it, with the flags of every .libs file, by a Ninja file written
# into build-fuzz (compiles go through ccache). The targets then run side by
# side, as many at once as there are cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build_only=false
[ "$seconds" = --build-only ] && build_only=true
out=$root/build-fuzz
fuzz=$root/tests/fuzz
jobs=$(nproc)
mkdir -p "$out"
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cxx=clang++-14
command -v ccache >/dev/null && cxx="ccache clang++-14"
# Line tables are all a crash's stack trace needs.
flags=(-std=c++17 -gline-tables-only -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -DBOOST_ASIO_NO_DEPRECATED -I"$root")
# Adds a compiler flag once, however many lists give it.
add_flag() { local f; for f in "${flags[@]}"; do [ "$f" = "$1" ] && return; done; flags+=("$1"); }

# The lines of list files that name something (no blanks, no comments); a
# missing file lists nothing.
entries() { cat "$@" 2>/dev/null | grep -v -e '^[[:space:]]*$' -e '^[[:space:]]*#' || true; }
# A path as a Ninja file names it.
esc() { local s=${1//\$/\$\$}; s=${s// /\$ }; printf '%s' "${s//:/\$:}"; }
# The object of a source: its path below the root, "/" turned into "_".
object() { local rel=${1#"$root"/}; printf 'obj/%s.o' "${rel//\//_}"; }

# Thrift code is generated as the build does it, never committed, into
# gen/IDL_NAME: once, and again when the IDL changes.
gen_dir() { printf '%s/gen/%s' "$out" "$(basename "$1" .thrift)"; }
generate_thrift() {
  local idl dir
  while read -r idl; do
    dir=$(gen_dir "$idl")
    if [ ! -f "$dir.stamp" ] || [ "$root/$idl" -nt "$dir.stamp" ]; then
      rm -rf "$dir" && mkdir -p "$dir"
      thrift --gen cpp:no_skeleton -out "$dir" "$root/$idl"
      touch "$dir.stamp"
    fi
    add_flag -I"$dir"
  done < <(entries "$fuzz"/*_fuzz.thrift | sort -u)
}

# Writes build-fuzz/build.ninja: one compile per distinct source, one link per
# target with its own objects and libraries.
write_ninja() {
  local -A compiled=()
  local targets=() body="" target name src obj objs lflags f libs
  for target in "$fuzz"/*_fuzz.cpp; do
    name=$(basename "$target" .cpp)
    targets+=("$name")
    local sources=("$target")
    while read -r src; do sources+=("$root/$src"); done < <(entries "$fuzz/$name.sources")
    while read -r src; do sources+=("$(gen_dir "$src")"/*.cpp); done < <(entries "$fuzz/$name.thrift")
    lflags=""
    read -r -a libs <<< "$(entries "$fuzz/$name.libs" | tr '\n' ' ')"
    for f in "${libs[@]}"; do
      if [ "${f:0:2}" = -l ]; then lflags+=" $f"; else add_flag "$f"; fi
    done
    objs=""
    for src in "${sources[@]}"; do
      obj=$(object "$src")
      objs+=" $(esc "$obj")"
      if [ -z "${compiled[$obj]:-}" ]; then
        compiled[$obj]=1
        body+="build $(esc "$obj"): cxx $(esc "$src")"$'\n'
      fi
    done
    body+="build $name: link$objs"$'\n'"  libs =$lflags"$'\n'
  done
  {
    echo "# Written by scripts/fuzz.sh from the lists in tests/fuzz; edit those, not this."
    echo "cxx = $cxx"
    local quoted
    quoted=$(printf '%q ' "${flags[@]}")
    echo "flags = ${quoted//\$/\$\$}"
    echo "rule cxx"
    echo "  command = \$cxx \$flags -MD -MF \$out.d -c \$in -o \$out"
    echo "  depfile = \$out.d"
    echo "  deps = gcc"
    echo "  description = fuzz CXX \$out"
    echo "rule link"
    echo "  command = clang++-14 \$flags \$in \$libs -o \$out"
    echo "  description = fuzz LINK \$out"
    printf '%s' "$body"
    echo "build all: phony ${targets[*]}"
    echo "default all"
  } > "$out/build.ninja.new"
  mv "$out/build.ninja.new" "$out/build.ninja"
  printf '%s\n' "${targets[@]}" > "$out/targets"
}

# Runs one target for the bounded time; its log keeps the fuzzer's output.
run_one() {
  local name=$1 corpus=$out/$1.corpus
  mkdir -p "$corpus"
  [ -d "$fuzz/$name.seeds" ] && cp -n "$fuzz/$name.seeds"/* "$corpus"/ 2>/dev/null || true
  "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" \
    > "$out/$name.log" 2>&1
}

# Runs every target, at most $jobs at once; prints the log tail of each one
# that failed and answers 1 when any did.
run_all() {
  local failed=0 pids=() names=() i name
  while read -r name; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
    names+=("$name")
    run_one "$name" &
    pids+=($!)
  done < "$out/targets"
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "${names[$i]}: the run failed"
      tail -n 60 "$out/${names[$i]}.log"
    fi
  done
  return $failed
}

generate_thrift
write_ninja
ninja -C "$out" -j "$jobs"
$build_only && exit 0
echo "fuzzing each target for ${seconds}s, $jobs at once"
run_all
for log in "$out"/*_fuzz.log; do
  echo "$(basename "$log" .log): $(grep -E '^(stat::number_of_executed_units|Done)' "$log" | tr '\n' ' ')"
done
