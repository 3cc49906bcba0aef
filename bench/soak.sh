#!/usr/bin/env bash
# A soak of tablegate on PostgreSQL: a mixed load (reads by key, listings, creates, updates,
# deletes) from wrk at 32 keep-alive connections for 10 minutes, with the PostgreSQL server
# stopped and started again halfway. Prints the replies by status (before the stop, during
# it and the 15 s after the start, and after), the server's resident size at the start, the
# middle and the end, the database connections the server holds before and after, and
# whether every create answered 201 is stored exactly once.
#
#   bench/soak.sh [SECONDS]          SECONDS, or SOAK_DURATION: the load's length (600)
#
# Run after scripts/build, as root (PostgreSQL runs as the postgres account). It runs itself
# again inside scripts/with-test-databases, whose throwaway PostgreSQL it stops and starts;
# everything it makes is gone when it ends. Environment: TABLEGATE_BIN, BENCH_THREADS,
# BENCH_CONNECTIONS (see bench/lib.sh), SOAK_PAUSE (seconds PostgreSQL stays down, 10).
set -euo pipefail

me=${0##*/}
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

duration=${1:-${SOAK_DURATION:-600}}
pause=${SOAK_PAUSE:-10}
if ! [[ "$duration" =~ ^[0-9]+$ ]] || [ "$duration" -lt 60 ]; then
  die "usage: $0 [SECONDS], at least 60 (SOAK_DURATION works too)"
fi
[[ "$pause" =~ ^[0-9]+$ ]] || die "SOAK_PAUSE must be a number of seconds"

if [ -z "${TABLEGATE_TEST_PG_STOP:-}" ]; then
  needTools wrk curl psql
  exec "$repo_root/scripts/with-test-databases" bash "$0" "$duration"
fi

readonly kSeedRows=1000
readonly kRecovery=15  # seconds after the start that still count as the outage
readonly kMaxIdle=5
# Enough rows to delete for 1,500 deletes a second, far above what 2 cores serve.
readonly doomed_rows=$((duration * 1500))
readonly warmup=$((duration / 10))
readonly stop_after=$((duration / 2))
run=soak$(date +%s)
readonly run

# shellcheck disable=SC2119  # a scratch directory of its own
useScratch
usePostgresTestDatabase

sql() { psql -X -q -A -t -v ON_ERROR_STOP=1 "$@"; }

say "loading $kSeedRows seed rows and $doomed_rows rows to delete"
sql <<SQL
CREATE TABLE soak_items (id_ BIGSERIAL PRIMARY KEY, marker TEXT, name TEXT, stock BIGINT);
INSERT INTO soak_items (marker, name, stock)
  SELECT 'seed', 'seed item', i % 1000 FROM generate_series(1, $kSeedRows) AS i;
INSERT INTO soak_items (marker, name, stock)
  SELECT 'doomed', 'doomed item', NULL FROM generate_series(1, $doomed_rows);
CREATE INDEX soak_items_marker ON soak_items (marker, stock);
VACUUM (ANALYZE) soak_items;
SQL

server_dir=$work/server
mkdir -p "$server_dir"
freePort port
{
  testPostgresConf
  echo "db_max_idle_conns = $kMaxIdle"
} | writeServerConf "$server_dir" "$port"
cat >"$server_dir/conf/tables.json" <<'JSON'
{"soak_items": {"columns": ["id_", "marker", "name", "stock"],
                "allow_post": 1, "allow_put": 1, "allow_delete": 1}}
JSON
startServer "$server_dir" "$port" server_pid
expectStatus 200 "http://$bench_host:$port/api/v1/soak_items/1" ||
  die "the soak_items endpoints do not work"

# The resident size of the server in MiB, and the connections it holds to the database.
rssMiB() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status"; }
heldConnections() {
  sql -c "SELECT count(*) FROM pg_stat_activity
          WHERE datname = current_database() AND backend_type = 'client backend'
            AND pid <> pg_backend_pid()"
}

rss_start=$(rssMiB)
held_before=$(heldConnections)
started=$(date +%s)
outage_from=$((started + stop_after))
outage_to=$((outage_from + pause + kRecovery))

# The resident size every 5 s, as "SECONDS MiB", until the load ends.
(
  while isRunning "$server_pid"; do
    echo "$(($(date +%s) - started)) $(rssMiB)"
    sleep 5
  done
) >"$work/rss" 2>/dev/null &
sampler=$!

# Halfway: the resident size, then PostgreSQL stopped (fast: sessions end, connections
# close) and started again after the pause.
(
  sleep "$stop_after"
  rssMiB >"$work/rss_middle"
  say "stopping PostgreSQL for ${pause}s"
  eval "$TABLEGATE_TEST_PG_STOP" >/dev/null
  sleep "$pause"
  eval "$TABLEGATE_TEST_PG_START" >/dev/null
  say "PostgreSQL started again"
) &
restarter=$!

say "mixed load for ${duration}s, $bench_connections connections"
# The time-out outlasts the server's wait for a pooled connection (30 s), so that every
# request gets its reply rather than being given up by wrk.
TABLEGATE_BENCH_TOKEN=$TABLEGATE_API_TOKEN SOAK_SEED_ROWS=$kSeedRows \
  SOAK_DOOMED_FIRST=$((kSeedRows + 1)) SOAK_THREADS=$bench_threads SOAK_RUN=$run \
  SOAK_ACKED=$work/acked SOAK_OUTAGE_FROM=$outage_from SOAK_OUTAGE_TO=$outage_to \
  wrk --threads "$bench_threads" --connections "$bench_connections" \
  --duration "${duration}s" --timeout 35s --script "$bench_dir/soak.lua" \
  "http://$bench_host:$port" | tee "$work/wrk"
wait "$restarter"
sleep 3
rss_end=$(rssMiB)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
# Past the 30 s for which the pool keeps connections beyond its idle limit, and its next
# maintenance pass, which closes them.
sleep 30
held_after=$(heldConnections)
expectStatus 200 "http://$bench_host:$port/api/v1/soak_items/1" || say "a read fails after the soak"

# Every create answered 201 must be there, once: its key names a row with this run's
# marker, and no marker is stored twice.
cat "$work"/acked.* 2>/dev/null >"$work/acked" || : >"$work/acked"
read -r acked acked_keys missing stored twice < <(sql -F ' ' <<SQL
CREATE TEMP TABLE acked (id_ BIGINT);
\copy acked FROM '$work/acked'
SELECT (SELECT count(*) FROM acked),
       (SELECT count(DISTINCT id_) FROM acked),
       (SELECT count(*) FROM acked a WHERE NOT EXISTS
          (SELECT 1 FROM soak_items s WHERE s.id_ = a.id_ AND s.marker LIKE '$run-%')),
       (SELECT count(*) FROM soak_items WHERE marker LIKE '$run-%'),
       (SELECT count(*) - count(DISTINCT marker) FROM soak_items WHERE marker LIKE '$run-%');
SQL
)

# ---- summary -------------------------------------------------------------------

echo
echo "== soak summary: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, ${duration}s of load," \
  "$bench_threads threads, $bench_connections connections; PostgreSQL stopped at ${stop_after}s" \
  "for ${pause}s"
echo "replies by status: before the stop / the stop and ${kRecovery}s after the start / after"
awk '$1 == "soak-status" { n[$3] += 0; c[$2, $3] = $4 }
  END {
    for (s in n) printf "  %s: %d / %d / %d\n", s, c["before", s], c["outage", s], c["after", s]
  }' "$work/wrk" | sort
grep -E 'requests in|Requests/sec' "$work/wrk" | sed 's/^ */  /'
grep -E 'Socket errors' "$work/wrk" | sed 's/^ */  /' || echo "  no socket errors"
awk -v warmup="$warmup" -v start="$rss_start" -v middle="$(cat "$work/rss_middle")" \
  -v end="$rss_end" '
  $1 >= warmup { if (!seen || $2 > high) high = $2; if (!seen || $2 < low) low = $2; seen = 1 }
  $1 <= warmup { at_warmup = $2 }
  END {
    printf "server RSS (MiB): start %d, after %ds of warm-up %d, middle %d, end %d;", start,
           warmup, at_warmup, middle, end
    printf " from the warm-up on between %d and %d\n", low, high
  }' "$work/rss"
echo "database connections held: before $held_before, after $held_after" \
  "(at most 25 open, $kMaxIdle kept idle)"
echo "creates answered 201: $acked ($acked_keys distinct keys); missing: $missing;" \
  "stored twice: $twice; stored with this run's marker: $stored (a create still in flight" \
  "when wrk stops, or answered 500 as its commit was cut off, may be stored unacknowledged)"
if [ "$missing" -eq 0 ] && [ "$twice" -eq 0 ] && [ "$acked" -eq "$acked_keys" ]; then
  echo "every acknowledged create is stored exactly once"
else
  echo "FAULT: acknowledged creates are missing or stored more than once"
fi
