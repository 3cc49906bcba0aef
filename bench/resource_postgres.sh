#!/usr/bin/env bash
# The PostgreSQL half of bench/resource.sh; run by it inside scripts/with-test-databases,
# not on its own.
#
#   scripts/with-test-databases bash bench/resource_postgres.sh WORK_DIR
#
# Loads the products table into the throwaway database, starts tablegate on it, and for
# each case runs wrk against the server and then pgbench with the same statements on
# the same database. Appends "ENGINE CASE RATE ERRORS" lines to WORK_DIR/results.
set -euo pipefail

me=${0##*/}
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

if [ "$#" -ne 1 ] || [ ! -d "$1" ]; then
  die "usage: scripts/with-test-databases bash $0 WORK_DIR"
fi
[ -n "${TABLEGATE_TEST_PG_HOST:-}" ] || die "run inside scripts/with-test-databases"
useScratch "$1"
results=$work/results

# shellcheck disable=SC2153  # set by scripts/with-test-databases
export PGHOST=$TABLEGATE_TEST_PG_HOST PGPORT=$TABLEGATE_TEST_PG_PORT
export PGUSER=$TABLEGATE_TEST_PG_USER PGPASSWORD=$TABLEGATE_TEST_PG_PASSWORD
export PGDATABASE=$TABLEGATE_TEST_PG_DB PGSSLMODE=disable

say "loading $kRows rows into PostgreSQL"
psql -X -q -v ON_ERROR_STOP=1 --single-transaction -f "$bench_dir/products_postgres.sql"
# VACUUM as well as ANALYZE: it sets the visibility map now, so that an autovacuum
# arriving in the middle of a run cannot change the plans between cases.
psql -X -q -v ON_ERROR_STOP=1 -c 'VACUUM (ANALYZE) products'

pg_server_dir=$work/postgres
mkdir -p "$pg_server_dir"
freePort port
{
  testPostgresConf
  echo "tables_file = conf/tables.json"
} | writeProductsServer "$pg_server_dir" "$port"
startServer "$pg_server_dir" "$port" server_pid
checkProductsEndpoints "$port" || die "the products endpoints do not work on PostgreSQL"

# Runs pgbench with the statements of one case, prints its report and appends
# "pgbench CASE TPS FAILURES" to the results.
pgbenchCase() {
  local case_name=$1 out=$results.pgbench figures
  echo "== pgbench: $case_name"
  pgbench -n -M prepared --client "$bench_connections" --jobs "$bench_threads" \
    --time "$bench_duration" -D "rows=$kRows" \
    -f "$bench_dir/pgbench_$case_name.sql" 2>&1 | tee "$out" || true
  figures=$(awk '
    /^tps = / { tps = $3 }
    /^number of failed transactions:/ { failed = $5 }
    /aborted/ { aborted = 1 }
    END { printf "%s %d\n", (tps == "" ? "-" : tps), failed + aborted }' "$out")
  echo "pgbench $case_name $figures" >>"$results"
}

for case_name in $kCases; do
  wrkCase PostgreSQL "$case_name" "$port" "$results"
  # get_signed runs the statement of get: its ratio is taken against get's pgbench run.
  [ "$case_name" = get_signed ] || pgbenchCase "$case_name"
done
