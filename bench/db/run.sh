#!/usr/bin/env bash
# DatabaseHelper next to the sqlite3 tool on the same kind of file on disk:
#   1. alarm raise+end pairs (500): decided (two journal appends, what the poll
#      path pays) and stored (check, insert, commit; check, update, commit);
#   2. the list of 10,000 device rows, 50 times.
# Usage: bench/db/run.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bench=$build/bench/db/db_bench
[ -x "$bench" ] || { echo "build the db_bench target first ($bench)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== DatabaseHelper (db_bench)"
TRQ_DB_BENCH_DIR=$work "$bench" --benchmark_out="$work/bench.txt" --benchmark_out_format=console >/dev/null 2>&1
cat "$work/bench.txt"

now() { date +%s.%N; }

echo "== sqlite3 tool, same statements"
db=$work/tool_pairs.db
sqlite3 "$db" < "$root/db/schema.sql"
pairs=500
sel='SELECT "alert"."id" FROM "alert" WHERE "alert"."data_id"=2 AND "alert"."level"=1 AND "alert"."signal_id"='"'sig'"' AND "alert"."signal_index"=1 AND "alert"."end_status"=0;'
{
  for ((i = 0; i < pairs; i++)); do
    echo "BEGIN IMMEDIATE; $sel"
    echo "INSERT INTO \"alert\" (\"id\",\"data_id\",\"level\",\"signal_name\",\"signal_id\",\"subject\",\"signal_index\",\"status\",\"end_status\",\"added_datetime\",\"restore_datetime\") VALUES (NULL,2,1,'n','sig','s',1,0,0,'2026-06-01 08:30:05',NULL); COMMIT;"
    echo "BEGIN IMMEDIATE; $sel"
    echo "UPDATE \"alert\" SET \"end_status\"=3,\"restore_datetime\"='2026-06-01 08:30:06' WHERE \"id\"=last_insert_rowid(); COMMIT;"
  done
} > "$work/pairs.sql"
t0=$(now); sqlite3 "$db" < "$work/pairs.sql" > /dev/null; t1=$(now)
awk -v a="$t0" -v b="$t1" -v n="$pairs" 'BEGIN { printf "sqlite3 alarm pairs: %d in %.3f s = %.0f pairs/s (%.1f us/pair)\n", n, b-a, n/(b-a), (b-a)*1e6/n }'

db=$work/tool_devices.db
sqlite3 "$db" < "$root/db/schema.sql"
{
  echo "BEGIN;"
  for ((i = 1; i <= 10000; i++)); do
    echo "INSERT INTO \"device\" VALUES (NULL,$((100000 + i)),2,1,'device name','model-x','D$i','{\"addr\":1}','{\"temp\":[]}');"
  done
  echo "COMMIT;"
} | sqlite3 "$db"
list='SELECT "device"."id","device"."data_id","device"."dev_type","device"."port","device"."device_name","device"."model","device"."device_id","device"."extra_para","device"."threshold_setting" FROM "device" order by id asc;'
runs=50
for ((i = 0; i < runs; i++)); do echo "$list"; done > "$work/list.sql"
t0=$(now); sqlite3 "$db" < "$work/list.sql" > /dev/null; t1=$(now)
awk -v a="$t0" -v b="$t1" -v n="$runs" 'BEGIN { printf "sqlite3 list of 10000 devices: %.2f ms per list (%d lists, output to /dev/null)\n", (b-a)*1000/n, n }'
