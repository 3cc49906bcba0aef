#!/usr/bin/env bash
# How far tablegate's figures are from what a server that does nothing but the statements
# reaches on this machine: compare.sh's PostgreSQL cases (get, list, create, health), each
# round served by tablegate with a tuned pool and by bench/pg_floor.cpp, once with a thread
# per connection and once with two event loops, beside pgbench running the same statements;
# and compare.sh's SQLite read by key, served by tablegate with the default settings and by
# bench/sqlite_floor.cpp. Prints each round's requests (transactions) per second, 99th
# percentile and share of pgbench's rate (on SQLite, of sqlite_floor's), and then the medians.
#
#   bench/floor.sh
#
# Run after scripts/build, as root, like bench/compare.sh. Environment: TABLEGATE_BIN,
# BENCH_DURATION, BENCH_THREADS, BENCH_WARMUP (see bench/lib.sh), BENCH_CONNECTIONS (16
# here) and BENCH_ROUNDS (3).
set -euo pipefail

me=${0##*/}
: "${BENCH_CONNECTIONS:=16}"
export BENCH_CONNECTIONS
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

rounds=${BENCH_ROUNDS:-3}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"

if [ -z "${TABLEGATE_TEST_PG_HOST:-}" ]; then
  needTools wrk curl psql pgbench sqlite3 openssl basenc g++
  exec "$repo_root/scripts/with-test-databases" bash "$0"
fi

# shellcheck disable=SC2119  # a scratch directory of its own
useScratch
results=$work/results
: >"$results"

usePostgresTestDatabase

say "loading $kRows rows into SQLite and PostgreSQL"
sqlite3 -bail "$work/bench.db" <"$bench_dir/products_sqlite.sql" >/dev/null
loadPostgresProducts
g++ -O2 -std=c++20 -I/usr/include/postgresql -o "$work/pg_floor" "$bench_dir/pg_floor.cpp" \
  -lpq -lpthread
g++ -O2 -std=c++20 -o "$work/sqlite_floor" "$bench_dir/sqlite_floor.cpp" -lsqlite3 -lpthread

readonly cases="get list create health"
readonly kSettle=5  # seconds of unrecorded reads by key after each start

# Starts the floor NAME (pg_floor or sqlite_floor) with the port and then the other
# arguments, and sets $port and $server_pid (the clean-up stops it as it stops a server)
# once it answers a read by key. pg_floor's libpq takes the database from the PG variables.
startFloor() {
  local name=$1 i
  shift
  freePort port
  "$work/$name" "$port" "$@" </dev/null >"$work/floor.out" 2>&1 &
  server_pid=$!
  for ((i = 0; i < 50; i++)); do
    if curl -fsS -o /dev/null --max-time 2 "http://$bench_host:$port/health" 2>/dev/null; then
      expectStatus 200 "http://$bench_host:$port/api/v1/products/1" && return 0
      break
    fi
    isRunning "$server_pid" || break
    sleep 0.1
  done
  cat "$work/floor.out" >&2
  die "$name $* does not answer as it should"
}

# Starts tablegate in $work/NAME with the settings DATABASE_LINES, sets $port and
# $server_pid, and lets its pool settle.
startTablegate() {
  local name=$1 database_lines=$2
  freePort port
  printf '%s\ntables_file = conf/tables.json\n' "$database_lines" |
    writeProductsServer "$work/$name" "$port"
  startServer "$work/$name" "$port" server_pid
  checkProductsEndpoints "$port" || die "the products endpoints do not work ($name)"
  settleReads "$port" "$kSettle"
}

for ((round = 1; round <= rounds; round++)); do
  for case_name in $cases; do
    statements=$case_name
    [ "$case_name" != health ] || statements="select1"
    pgbenchCase "$round pgbench $case_name" "$statements"
  done
  startTablegate tablegate "$(testPostgresConf && echo "db_max_idle_conns = 25")"
  for case_name in $cases; do
    wrkCase "$round tablegate $case_name" "$case_name" "$port" "$results"
  done
  stopServer "$server_pid"
  server_pid=""
  for mode in threads events; do
    startFloor pg_floor "" "$mode"
    settleReads "$port" "$kSettle"
    for case_name in $cases; do
      wrkCase "$round floor-$mode $case_name" "$case_name" "$port" "$results"
    done
    stopServer "$server_pid"
    server_pid=""
  done
  startTablegate tablegate-sqlite "$(printf 'db_type = sqlite\ndb_name = %s' "$work/bench.db")"
  wrkCase "$round tablegate-sqlite get" get "$port" "$results"
  stopServer "$server_pid"
  server_pid=""
  startFloor sqlite_floor "$work/bench.db"
  settleReads "$port" "$kSettle"
  wrkCase "$round floor-sqlite get" get "$port" "$results"
  stopServer "$server_pid"
  server_pid=""
done

echo
echo "requests/s, p99 ms and share of pgbench's rate (SQLite: of floor-sqlite's) in each"
echo "round; the median rate, and the median of the rounds' shares"
awk -v rounds="$rounds" '
  function median(n, a,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
      t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    rate[$1, $2, $3] = $4; p99[$1, $2, $3] = $5
    if ($7 > 0) bad[$1, $2, $3] = 1
    if (!(($2, $3) in seen)) { seen[$2, $3] = 1; order[++n] = $2 SUBSEP $3 }
  }
  END {
    for (k = 1; k <= n; k++) {
      split(order[k], key, SUBSEP)
      line = sprintf("%-16s %-7s", key[1], key[2]); m = 0; s = 0; delete shares; delete rates
      for (r = 1; r <= rounds; r++) {
        v = rate[r, key[1], key[2]]
        pg = rate[r, key[1] ~ /sqlite$/ ? "floor-sqlite" : "pgbench", key[2]]
        share = (v != "-" && pg != "-" && pg > 0) ? v / pg : ""
        line = line sprintf("  %8s%s %6s %5s", v == "-" ? "-" : sprintf("%.0f", v),
                            ((r, key[1], key[2]) in bad) ? "*" : " ", p99[r, key[1], key[2]],
                            share == "" ? "-" : sprintf("%.2f", share))
        if (v != "-") rates[++m] = v
        if (share != "") shares[++s] = share
      }
      line = line sprintf("   median %8s", m ? sprintf("%.0f", median(m, rates)) : "-")
      if (s) line = line sprintf(" %5.2f", median(s, shares))
      print line
    }
    print "(* a run with error replies or socket errors)"
  }' "$results"
