#!/usr/bin/env bash
# Throughput of the resource API on a 100,000-row products table, on SQLite and on
# PostgreSQL, beside pgbench running the same statements straight on the same
# PostgreSQL database. Three cases:
#   get         GET /api/v1/products/<random key>
#   get_signed  the same with a signed bearer token in place of the static token
#   list        GET /api/v1/products?price__gte=10&sortby=price&order=desc&limit=20&page=3
#   create      POST /api/v1/products with a small JSON body
# Prints each wrk and pgbench report, then a table of requests (transactions) per second.
#
#   bench/resource.sh
#
# Run after scripts/build, as root (PostgreSQL runs as the postgres account). Everything
# it makes (databases, servers, scratch directories) is gone when it ends. Environment:
# TABLEGATE_BIN, BENCH_DURATION, BENCH_THREADS, BENCH_CONNECTIONS (see bench/lib.sh).
set -euo pipefail

me=${0##*/}
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

needTools wrk curl sqlite3 psql pgbench openssl basenc

useScratch
results=$work/results
: >"$results"

# ---- SQLite --------------------------------------------------------------------

sqlite_dir=$work/sqlite
mkdir -p "$sqlite_dir"
say "loading $kRows rows into SQLite"
sqlite3 -bail "$sqlite_dir/bench.db" <"$bench_dir/products_sqlite.sql" >/dev/null

freePort port
writeProductsServer "$sqlite_dir" "$port" <<CONF
db_type = sqlite
db_name = bench.db
tables_file = conf/tables.json
CONF
startServer "$sqlite_dir" "$port" server_pid
checkProductsEndpoints "$port" || die "the products endpoints do not work on SQLite"

for case_name in $kCases; do
  wrkCase SQLite "$case_name" "$port" "$results"
done
stopServer "$server_pid"
server_pid=""

# ---- PostgreSQL ----------------------------------------------------------------

# The PostgreSQL half runs inside a throwaway PostgreSQL server, which the test helper
# starts and removes again; it appends its figures to the same results file.
"$repo_root/scripts/with-test-databases" bash "$bench_dir/resource_postgres.sh" "$work"

# ---- summary -------------------------------------------------------------------

# Prints the table from the results file: one line per case, figures rounded to whole
# requests (transactions) per second, a "*" beside a figure whose run had error replies.
summarise() {
  awk -v cases="$kCases" '
    { rate[$1, $2] = $3; errors[$1, $2] = $4 }
    function cell(engine, c,   r) {
      r = rate[engine, c]
      if (r == "" || r == "-") return sprintf("%12s", "- ")
      return sprintf("%11.0f%s", r, errors[engine, c] > 0 ? "*" : " ")
    }
    BEGIN {
      label["get"] = "(a) GET /products/<random key>"
      label["get_signed"] = "(a) the same, signed bearer token"
      label["list"] = "(b) GET /products?price__gte=10&..."
      label["create"] = "(c) POST /products"
    }
    END {
      n = split(cases, order, " ")
      printf "%-38s %12s %12s %12s %11s\n", "", "tablegate ", "tablegate ", "pgbench ", "tablegate PG"
      printf "%-38s %12s %12s %12s %11s\n", "case", "SQLite r/s ", "PG r/s ", "PG tx/s ", "/ pgbench"
      for (i = 1; i <= n; i++) {
        c = order[i]
        pg = rate["PostgreSQL", c]; direct = rate["pgbench", c == "get_signed" ? "get" : c]
        ratio = (pg + 0 > 0 && direct + 0 > 0) ? sprintf("%11.2f", pg / direct) : sprintf("%11s", "-")
        printf "%-38s %s %s %s %s\n", label[c], cell("SQLite", c), cell("PostgreSQL", c),
               cell("pgbench", c), ratio
      }
      marked = 0
      for (key in errors) if (errors[key] > 0) marked = 1
      if (marked) {
        print "* the run had error replies, socket errors or failed transactions:"
        for (i = 1; i <= n; i++)
          for (e = 1; e <= 3; e++) {
            engine = (e == 1 ? "SQLite" : e == 2 ? "PostgreSQL" : "pgbench")
            if (errors[engine, order[i]] > 0)
              printf "    %s on %s: %d\n", order[i], engine, errors[engine, order[i]]
          }
      }
    }' "$results"
}

echo
echo "== summary: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, ${bench_duration}s per run," \
  "$bench_threads threads, $bench_connections connections (wrk) or clients (pgbench)," \
  "$kRows rows to start with"
summarise
