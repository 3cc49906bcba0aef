#!/usr/bin/env bash
# Every measured case of tablegate in one run, on SQLite and on PostgreSQL 15, with the
# pool's default settings and with a tuned pool, beside pgbench running the same
# statements straight on the same PostgreSQL database and an in-process SQLite insert loop.
# The cases, on a 100,000-row products table:
#   get         GET /api/v1/products/<random key>
#   get_signed  the same with a token signed as the login signs it (tuned, PostgreSQL)
#   list        GET /api/v1/products?price__gte=500&price__lt=501&sortby=price&order=desc
#               &limit=20&page=2: 100 matches, counted, and one page of them
#   create      POST /api/v1/products with a small JSON body
#   health      GET /health (PostgreSQL; pgbench runs SELECT 1)
# Each round runs every case once; the summary gives each round's figures and then their
# medians: requests (transactions) per second, the 99th percentile and the longest latency,
# and tablegate's rate as a share of pgbench's (of the in-process insert rate for creates
# on SQLite), taken within each round.
#
#   bench/compare.sh
#
# Run after scripts/build, as root (PostgreSQL runs as the postgres account). It runs itself
# again inside scripts/with-test-databases; everything it makes is gone when it ends.
# Environment: TABLEGATE_BIN, BENCH_DURATION, BENCH_THREADS, BENCH_CONNECTIONS (16 here),
# BENCH_WARMUP (see bench/lib.sh), BENCH_ROUNDS (3), BENCH_SETTLE (10: seconds of unrecorded
# reads by key after each server start, in which the pool grows to what the load needs; the
# figures are then those of a server that has run a while), and BENCH_PROFILE: a directory that,
# when set, gets a CPU profile of the server under get, list and create on both databases
# (perf record, after the rounds, in runs of their own) and its top frames as text; and
# BENCH_RESULTS: a file that gets the figures, for bench/compare.sh --summary FILE.
set -euo pipefail

me=${0##*/}
: "${BENCH_CONNECTIONS:=16}"
export BENCH_CONNECTIONS
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

rounds=${BENCH_ROUNDS:-3}
bench_settle=${BENCH_SETTLE:-10}
[[ "$bench_settle" =~ ^[0-9]+$ ]] || die "BENCH_SETTLE must be a number of seconds"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"
profile_dir=${BENCH_PROFILE:-}

# ---- the summary ---------------------------------------------------------------------

# Prints one table of RESULTS for round ROUND ("all" for the medians of the rounds): each case's rates,
# latencies and ratio, a "*" beside a figure whose run had error replies, socket errors or
# failed transactions.
summarise() {
  awk -v rounds="$rounds" -v want="$1" '
    function median(key,   n, i, j, t, a) {
      n = 0
      for (i = 1; i <= rounds; i++) if ((i, key) in v) a[++n] = v[i, key]
      if (n == 0) return ""
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
      }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function pick(key) { return want == "all" ? median(key) : v[want, key] }
    function num(x, fmt) { return x == "" || x == "-" ? "-" : sprintf(fmt, x) }
    {
      key = $2 SUBSEP $3 SUBSEP $4
      if ($5 != "-") v[$1, key, "rate"] = $5
      if ($6 != "-") v[$1, key, "p99"] = $6
      if ($7 != "-") v[$1, key, "max"] = $7
      if ($8 > 0) bad[key] = 1
    }
    END {
      # The ratios of each round, against the reference of the same round.
      n = split("get list create health get_signed", names, " ")
      ref["get"] = "get"; ref["get_signed"] = "get"; ref["list"] = "list"
      ref["create"] = "create"; ref["health"] = "select1"
      for (i = 1; i <= rounds; i++) {
        for (c = 1; c <= n; c++) for (s = 1; s <= 2; s++) {
          setting = s == 1 ? "default" : "tuned"; name = names[c]
          tg = v[i, "postgres" SUBSEP setting SUBSEP name, "rate"]
          pg = v[i, "pgbench" SUBSEP "-" SUBSEP ref[name], "rate"]
          if (tg > 0 && pg > 0) v[i, "postgres" SUBSEP setting SUBSEP name, "ratio"] = tg / pg
          tg = v[i, "sqlite" SUBSEP setting SUBSEP name, "rate"]
          ip = v[i, "inprocess" SUBSEP "-" SUBSEP "create", "rate"]
          if (name == "create" && tg > 0 && ip > 0)
            v[i, "sqlite" SUBSEP setting SUBSEP name, "ratio"] = tg / ip
        }
      }
      label["get"] = "(a) GET by key"; label["get_signed"] = "(a) GET by key, signed token"
      label["list"] = "(b) listing, narrow"; label["create"] = "(c) create"
      label["health"] = "(d) /health"
      printf "%-30s %-8s %10s %8s %8s %12s %8s %8s %6s\n", "PostgreSQL", "pool", "r/s",
             "p99 ms", "max ms", "pgbench tx/s", "p99 ms", "max ms", "ratio"
      for (c = 1; c <= n; c++) for (s = 1; s <= 2; s++) {
        setting = s == 1 ? "default" : "tuned"; name = names[c]
        key = "postgres" SUBSEP setting SUBSEP name
        if (pick(key SUBSEP "rate") == "") continue
        pkey = "pgbench" SUBSEP "-" SUBSEP ref[name]
        printf "%-30s %-8s %9s%s %8s %8s %12s %8s %8s %6s\n", label[name], setting,
               num(pick(key SUBSEP "rate"), "%.0f"), (key in bad ? "*" : " "),
               num(pick(key SUBSEP "p99"), "%.2f"), num(pick(key SUBSEP "max"), "%.1f"),
               num(pick(pkey SUBSEP "rate"), "%.0f"), num(pick(pkey SUBSEP "p99"), "%.2f"),
               num(pick(pkey SUBSEP "max"), "%.1f"), num(pick(key SUBSEP "ratio"), "%.2f")
      }
      printf "%-30s %-8s %10s %8s %8s %12s %8s %8s %6s\n", "SQLite", "pool", "r/s", "p99 ms",
             "max ms", "in-process", "", "", "ratio"
      for (c = 1; c <= 3; c++) for (s = 1; s <= 2; s++) {
        setting = s == 1 ? "default" : "tuned"; name = names[c]
        key = "sqlite" SUBSEP setting SUBSEP name
        if (pick(key SUBSEP "rate") == "") continue
        ip = name == "create" ? pick("inprocess" SUBSEP "-" SUBSEP "create" SUBSEP "rate") : ""
        printf "%-30s %-8s %9s%s %8s %8s %12s %8s %8s %6s\n", label[name], setting,
               num(pick(key SUBSEP "rate"), "%.0f"), (key in bad ? "*" : " "),
               num(pick(key SUBSEP "p99"), "%.2f"), num(pick(key SUBSEP "max"), "%.1f"),
               num(ip, "%.0f"), "", "", num(pick(key SUBSEP "ratio"), "%.2f")
      }
    }' "$2"
}

# Prints the summary of RESULTS: every round's table, then the medians.
printSummary() {
  local results=$1 round
  for ((round = 1; round <= rounds; round++)); do
    echo "-- round $round"
    summarise "$round" "$results"
  done
  echo "-- medians of the $rounds rounds (ratios: the median of each round's ratio)"
  summarise all "$results"
  if awk '$8 > 0 { found = 1 } END { exit !found }' "$results"; then
    echo "* the run had error replies, socket errors or failed transactions:"
    awk '$8 > 0 { printf "    round %s, %s %s %s: %d\n", $1, $2, $3, $4, $8 }' "$results"
  fi
}

# bench/compare.sh --summary RESULTS prints the summary of a results file again.
if [ "${1:-}" = --summary ]; then
  [ -r "${2:-}" ] || die "usage: $0 --summary RESULTS"
  rounds=$(awk '$1 > n { n = $1 } END { print n + 0 }' "$2")
  printSummary "$2"
  exit 0
fi

if [ -z "${TABLEGATE_TEST_PG_HOST:-}" ]; then
  needTools wrk curl sqlite3 psql pgbench openssl basenc g++
  [ -z "$profile_dir" ] || needTools perf
  if [ -n "$profile_dir" ]; then
    mkdir -p "$profile_dir"
    BENCH_PROFILE=$(cd "$profile_dir" && pwd)
    export BENCH_PROFILE
  fi
  exec "$repo_root/scripts/with-test-databases" bash "$0"
fi

# shellcheck disable=SC2119  # a scratch directory of its own
useScratch
results=$work/results
: >"$results"

usePostgresTestDatabase

readonly kSynchronous=FULL  # the server's default sqlite_synchronous

# ---- the databases, loaded once ------------------------------------------------------

sqlite_dir=$work/sqlite
mkdir -p "$sqlite_dir"
say "loading $kRows rows into SQLite and PostgreSQL"
sqlite3 -bail "$sqlite_dir/bench.db" <"$bench_dir/products_sqlite.sql" >/dev/null
loadPostgresProducts
g++ -O2 -std=c++20 -o "$work/sqlite_insert" "$bench_dir/sqlite_insert.cpp" -lsqlite3

# The two pool settings: the defaults, as a new user runs the server, and a pool that keeps
# every connection it opened, as pgbench keeps its clients' connections.
poolLines() {
  case $1 in
    default) ;;
    tuned) echo "db_max_idle_conns = 25" ;;
  esac
}

# Starts the server on ENGINE (sqlite or postgres) with SETTING in DIR and sets $port and
# $server_pid.
startProducts() {
  local engine=$1 setting=$2 dir=$3
  mkdir -p "$dir"
  freePort port
  {
    if [ "$engine" = sqlite ]; then
      printf 'db_type = sqlite\ndb_name = %s\n' "$sqlite_dir/bench.db"
    else
      testPostgresConf
    fi
    echo "tables_file = conf/tables.json"
    poolLines "$setting"
  } | writeProductsServer "$dir" "$port"
  startServer "$dir" "$port" server_pid
  checkProductsEndpoints "$port" || die "the products endpoints do not work on $engine"
  # Unrecorded: the pool grows to what the load needs, one connection at a time.
  settleReads "$port" "$bench_settle"
}

# ---- the rounds --------------------------------------------------------------------------

for ((round = 1; round <= rounds; round++)); do
  say "round $round of $rounds"
  for setting in default tuned; do
    startProducts sqlite "$setting" "$work/sqlite-$setting"
    for case_name in get list create; do
      wrkCase "$round sqlite $setting $case_name" "$case_name" "$port" "$results"
    done
    stopServer "$server_pid"
    server_pid=""
  done
  echo "== $round in-process insert at synchronous = $kSynchronous"
  rate=$("$work/sqlite_insert" "$sqlite_dir/bench.db" "$bench_duration" "$kSynchronous")
  echo "$rate inserts/s"
  echo "$round inprocess - create $rate - - 0" >>"$results"

  for setting in default tuned; do
    startProducts postgres "$setting" "$work/postgres-$setting"
    for case_name in get list create health; do
      wrkCase "$round postgres $setting $case_name" "$case_name" "$port" "$results"
    done
    if [ "$setting" = tuned ]; then
      wrkCase "$round postgres tuned get_signed" get_signed "$port" "$results"
    fi
    stopServer "$server_pid"
    server_pid=""
  done
  for case_name in get list create select1; do
    pgbenchCase "$round pgbench - $case_name" "$case_name"
  done
done

echo
echo "== summary: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(pinnedTo)), $rounds rounds," \
  "${bench_duration}s per run, $bench_threads threads, $bench_connections connections" \
  "(wrk) or clients (pgbench), $(basename "$tablegate_bin") $(git -C "$repo_root" \
    rev-parse --short HEAD 2>/dev/null || true)"
printSummary "$results"
[ -z "${BENCH_RESULTS:-}" ] || cp "$results" "$BENCH_RESULTS"

# ---- the profiles ------------------------------------------------------------------------

# Records the server's CPU profile while wrk runs CASE against it, and writes the shares of
# the libraries and the top functions next to the recording.
profileCase() {
  local name=$1 case_name=$2 data=$profile_dir/$1.perf.data
  echo "== profile: $name"
  TABLEGATE_BENCH_TOKEN=$TABLEGATE_API_TOKEN runWrk --script "$bench_dir/product_$case_name.lua" \
    "http://$bench_host:$port" -- "$kRows" >"$profile_dir/$name.wrk" &
  local load=$!
  sleep 1
  perf record -q -e cpu-clock -g -p "$server_pid" -o "$data" -- sleep $((bench_duration - 2)) \
    >/dev/null 2>&1
  wait "$load"
  # Without call chains: the share of the samples that each library, then each function, is
  # on top of.
  perf report -i "$data" --stdio --no-children --sort dso -g none 2>/dev/null |
    awk '!/^#/ && NF && n++ < 15' >"$profile_dir/$name.dso.txt" || true
  perf report -i "$data" --stdio --no-children --sort dso,sym -g none 2>/dev/null |
    awk '!/^#/ && NF && n++ < 40' >"$profile_dir/$name.top.txt" || true
}

if [ -n "$profile_dir" ]; then
  export TABLEGATE_BENCH_TOKEN=$TABLEGATE_API_TOKEN
  for engine in sqlite postgres; do
    startProducts "$engine" tuned "$work/$engine-profile"
    for case_name in get list create; do profileCase "$engine-$case_name" "$case_name"; done
    stopServer "$server_pid"
    server_pid=""
  done
fi
[ -z "$profile_dir" ] || echo "profiles in $profile_dir"
