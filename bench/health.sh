#!/usr/bin/env bash
# Throughput of GET /health: starts tablegate on an empty SQLite database in a scratch
# directory, loads the endpoint with wrk over keep-alive connections, prints wrk's
# report and stops the server.
#
#   bench/health.sh
#
# Run after scripts/build. Environment: TABLEGATE_BIN, BENCH_DURATION, BENCH_THREADS,
# BENCH_CONNECTIONS (see bench/lib.sh). Every health request pings the database, so
# this measures the HTTP layer plus one pool lease and one SQLite round trip.
set -euo pipefail

me=${0##*/}
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

needTools wrk curl

# shellcheck disable=SC2119  # a scratch directory of its own
useScratch
freePort port
writeServerConf "$work" "$port" <<EOF
db_type = sqlite
db_name = bench.db
tables_file = conf/tables.json
EOF
echo '{}' >"$work/conf/tables.json"

startServer "$work" "$port" server_pid
say "$tablegate_bin up on $bench_host:$port (SQLite)"
curl -sS "http://$bench_host:$port/health"
echo
echo

runWrk --latency "http://$bench_host:$port/health"
