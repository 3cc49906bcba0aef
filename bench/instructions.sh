#!/usr/bin/env bash
# The server's own instructions per request, counted by valgrind's callgrind: a count that
# does not move with the machine's load or speed as rates do, so two builds compare on it
# to a few tenths of a percent (the kernel's share, system calls and waits, is not in it).
# One of compare.sh's cases on one database:
#
#   bench/instructions.sh [get|list|create|health] [sqlite|postgres]   (default: list postgres)
#
# The server starts under callgrind with counting off, gets 5 s of the case's requests,
# then counts over 10 s of them from one wrk connection, and the count is divided by the
# requests wrk saw answered. BENCH_CALLGRIND: a file that gets the profile, for
# callgrind_annotate. Run after scripts/build, as root, like bench/compare.sh.
set -euo pipefail

me=${0##*/}
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

case_name=${1:-list}
engine=${2:-postgres}
case "$case_name" in get | list | create | health) ;; *) die "unknown case: $case_name" ;; esac
case "$engine" in sqlite | postgres) ;; *) die "unknown database: $engine" ;; esac

if [ -z "${TABLEGATE_TEST_PG_HOST:-}" ]; then
  needTools wrk curl sqlite3 psql valgrind callgrind_control callgrind_annotate
  exec "$repo_root/scripts/with-test-databases" bash "$0" "$case_name" "$engine"
fi

# shellcheck disable=SC2119  # a scratch directory of its own
useScratch
profile=$work/callgrind.out

if [ "$engine" = postgres ]; then
  usePostgresTestDatabase
  loadPostgresProducts >/dev/null
  database_lines=$(testPostgresConf)
else
  sqlite3 -bail "$work/bench.db" <"$bench_dir/products_sqlite.sql" >/dev/null
  database_lines=$(printf 'db_type = sqlite\ndb_name = %s' "$work/bench.db")
fi
freePort port
printf '%s\ntables_file = conf/tables.json\n' "$database_lines" |
  writeProductsServer "$work/server" "$port"

startServer "$work/server" "$port" server_pid \
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$profile"
checkProductsEndpoints "$port" || die "the products endpoints do not work under callgrind"

export TABLEGATE_BENCH_TOKEN=$TABLEGATE_API_TOKEN
target=(--script "$bench_dir/product_$case_name.lua" "http://$bench_host:$port" -- "$kRows")
[ "$case_name" != health ] || target=("http://$bench_host:$port/health")
oneConnection() {
  wrk --threads 1 --connections 1 --duration "$1" "${target[@]}"
}
oneConnection 5s >/dev/null
callgrind_control --instr=on "$server_pid" >/dev/null 2>&1
oneConnection 10s >"$work/wrk.out"
callgrind_control --dump "$server_pid" >/dev/null 2>&1
callgrind_control --instr=off "$server_pid" >/dev/null 2>&1

requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
errors=$(awk '/Non-2xx|Socket errors/ { n++ } END { print n + 0 }' "$work/wrk.out")
[ "$errors" -eq 0 ] || {
  cat "$work/wrk.out" >&2
  die "wrk saw error replies or socket errors"
}
# The dump is the profile file with ".1" after it.
total=$(callgrind_annotate "$profile.1" 2>/dev/null |
  awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
if [ -z "$total" ] || [ "${requests:-0}" -eq 0 ]; then
  cat "$work/wrk.out" >&2
  die "nothing counted"
fi
[ -z "${BENCH_CALLGRIND:-}" ] || cp "$profile.1" "$BENCH_CALLGRIND"
echo "$case_name on $engine: $((total / requests)) instructions per request" \
  "($total over $requests requests)"
