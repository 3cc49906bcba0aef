# shellcheck shell=bash disable=SC2034  # the settings here are read by the sourcing scripts
# Shared by the benchmark scripts in this folder; sourced, never run. Starts and stops
# tablegate in scratch directories on free loopback ports and runs wrk against it.
#
# The sourcing script sets `me` (its name, for messages) and `set -euo pipefail`.
# Settings taken from the environment:
#   TABLEGATE_BIN      the server binary (default: build/release/tablegate)
#   BENCH_DURATION     seconds of load per run (default: 10)
#   BENCH_THREADS      wrk threads, pgbench threads (default: 2)
#   BENCH_CONNECTIONS  wrk keep-alive connections, pgbench clients (default: 32, or 16 in
#                      compare.sh)
#   BENCH_WARMUP       seconds of unrecorded load before each resource case (default: 2)
#   BENCH_CPUS         the processors that everything runs on, as taskset takes them
#                      (default: the first two that the script may use, when it may use
#                      more; "all": no pinning)

readonly bench_host=127.0.0.1

# The first COUNT processors of a list such as "0-3,8,10-11".
firstProcessors() {
  local count=$1 part first last cpu
  local -a parts picked=()
  IFS=, read -ra parts <<<"$2"
  for part in "${parts[@]}"; do
    first=${part%-*} last=${part#*-}
    for ((cpu = first; cpu <= last && ${#picked[@]} < count; cpu++)); do picked+=("$cpu"); done
  done
  (IFS=,; echo "${picked[*]}")
}

# The figures are defined on two processors shared by the client, the server and the
# database. On a larger machine the script runs again on two of them; every process it
# starts (the database servers, tablegate, wrk, pgbench) inherits the set.
if [ -z "${BENCH_PINNED:-}" ]; then
  bench_cpus=${BENCH_CPUS:-}
  if [ -z "$bench_cpus" ] && [ "$(nproc)" -gt 2 ]; then
    bench_cpus=$(firstProcessors 2 "$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)")
  fi
  if [ -n "$bench_cpus" ] && [ "$bench_cpus" != all ]; then
    command -v taskset >/dev/null || { echo "${me:-bench}: taskset not found" >&2; exit 1; }
    export BENCH_PINNED=$bench_cpus
    exec taskset -c "$bench_cpus" bash "$0" "$@"
  fi
  export BENCH_PINNED=all
fi
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$bench_dir/.." && pwd)
readonly bench_dir repo_root

tablegate_bin=${TABLEGATE_BIN:-$repo_root/build/release/tablegate}
# The server runs in its scratch directory, so a relative path is taken from here.
case "$tablegate_bin" in /*) ;; *) tablegate_bin=$PWD/$tablegate_bin ;; esac
readonly tablegate_bin
# Scripts started from here find the same binary wherever they run.
export TABLEGATE_BIN=$tablegate_bin

readonly bench_duration=${BENCH_DURATION:-10}
readonly bench_threads=${BENCH_THREADS:-2}
readonly bench_connections=${BENCH_CONNECTIONS:-32}
readonly bench_warmup=${BENCH_WARMUP:-2}
readonly kServerStartSeconds=15
readonly kServerStopSeconds=5

# Which processors the run is on, for the summaries: "processors 0,1 of 15" or "not pinned".
pinnedTo() {
  if [ "${BENCH_PINNED:-all}" = all ]; then
    echo "not pinned"
  else
    echo "processors $BENCH_PINNED of $(getconf _NPROCESSORS_ONLN)"
  fi
}

say() { printf '%s: %s\n' "${me:-bench}" "$*" >&2; }

die() {
  say "$*"
  exit 1
}

# Fails unless every named command is installed.
needTools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool not found; run scripts/install-deps first"
  done
  [ -x "$tablegate_bin" ] || die "$tablegate_bin not found; run scripts/build or set TABLEGATE_BIN"
}

# Sets the named variable to a free TCP port on loopback, one not handed out before.
# Ports below 32768 stay clear of the kernel's range for outgoing connections, which
# wrk's many connections draw on; a port counts as free when nothing answers on it.
bench_taken_ports=" "
freePort() {
  local candidate i
  for ((i = 0; i < 200; i++)); do
    candidate=$((20000 + RANDOM % 12000))
    case "$bench_taken_ports" in *" $candidate "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/$bench_host/$candidate") 2>/dev/null; then
      bench_taken_ports+="$candidate "
      printf -v "$1" '%s' "$candidate"
      return 0
    fi
  done
  die "no free TCP port found on $bench_host"
}

# Prints 64 random hexadecimal digits.
randomSecret() {
  od -An -N32 -tx1 /dev/urandom | tr -d ' \n'
}

# The static API token and the token secret of the servers started here; the checks send
# the static token, and the wrk scripts send TABLEGATE_BENCH_TOKEN (see wrkCase).
TABLEGATE_API_TOKEN=$(randomSecret)
TABLEGATE_JWT_SECRET=$(randomSecret)
export TABLEGATE_API_TOKEN TABLEGATE_JWT_SECRET

base64url() { basenc --base64url -w0 | tr -d '='; }

# A bearer token that the servers started here accept as their own login's: HS256 over the
# header and payload a login writes, for user 1, valid for a day.
signedToken() {
  local header payload signature
  header=$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | base64url)
  payload=$(printf '{"email":"bench@example.com","exp":%d,"user_id":1}' \
    "$(($(date +%s) + 86400))" | base64url)
  signature=$(printf '%s' "$header.$payload" |
    openssl dgst -sha256 -hmac "$TABLEGATE_JWT_SECRET" -binary | base64url)
  printf '%s.%s.%s' "$header" "$payload" "$signature"
}

# Prints the configuration lines that point a server at the PostgreSQL server of
# scripts/with-test-databases. The password stays an environment reference; the server
# inherits the variable.
testPostgresConf() {
  cat <<EOF
db_type = postgres
db_server = $TABLEGATE_TEST_PG_HOST
db_port = $TABLEGATE_TEST_PG_PORT
db_user = $TABLEGATE_TEST_PG_USER
db_password = \${TABLEGATE_TEST_PG_PASSWORD}
db_name = $TABLEGATE_TEST_PG_DB
EOF
}

# Writes DIR/conf/app.conf for a server on PORT, followed by the lines on standard input
# (database and table settings). The token secret stays out of the file: it is an
# environment reference, filled from a random value when the server starts.
writeServerConf() {
  local dir=$1 port=$2
  mkdir -p "$dir/conf"
  {
    cat <<EOF
appname = tablegate-bench
runmode = prod
log_level = 4
HTTPAddr = $bench_host
HTTPPort = $port
CopyRequestBody = true
jwt_secret = \${TABLEGATE_JWT_SECRET}
api_token = \${TABLEGATE_API_TOKEN}
db_max_open_conns = 25
EOF
    cat
  } >"$dir/conf/app.conf"
}

# True while the process exists and has not yet exited; a child that exited but was not
# reaped still answers kill -0, so look at its state.
isRunning() {
  local pid=$1 rest state
  [ -r "/proc/$pid/stat" ] || return 1
  read -r rest 2>/dev/null <"/proc/$pid/stat" || return 1
  rest=${rest##*) }
  state=${rest%% *}
  [ "$state" != Z ] && [ "$state" != X ]
}

# Starts the server in DIR (which holds conf/app.conf) and sets the variable named by the
# third argument to its process id once GET /health on PORT answers 200. Fails, showing
# the server's output and log, when it exits or stays silent. Any further arguments are a
# command that runs the server (valgrind and its options), which gets four times as long.
startServer() {
  local dir=$1 port=$2 pid_var=$3 started i seconds=$kServerStartSeconds
  shift 3
  [ "$#" -eq 0 ] || seconds=$((4 * kServerStartSeconds))
  (cd "$dir" && exec "$@" "$tablegate_bin") \
    </dev/null >"$dir/server.out" 2>&1 &
  started=$!
  printf -v "$pid_var" '%s' "$started"
  for ((i = 0; i < seconds * 10; i++)); do
    if ! isRunning "$started"; then
      showServerOutput "$dir"
      die "tablegate exited during start-up"
    fi
    if curl -fsS -o /dev/null --max-time 2 "http://$bench_host:$port/health" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  showServerOutput "$dir"
  die "tablegate did not answer GET /health within ${seconds}s"
}

showServerOutput() {
  local dir=$1 file
  for file in "$dir/server.out" "$dir/logs/app.log"; do
    [ -s "$file" ] || continue
    echo "----- $file -----" >&2
    tail -n 40 "$file" >&2 || true
  done
}

# Stops the server with the given process id, if it still runs. Safe to call twice.
stopServer() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < kServerStopSeconds * 10; i++)); do
    isRunning "$pid" || break
    sleep 0.1
  done
  if isRunning "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# Runs wrk with the shared settings; extra arguments (options, URL, "--" and script
# arguments) follow. wrk speaks HTTP/1.1 and keeps its connections alive.
runWrk() {
  wrk --threads "$bench_threads" --connections "$bench_connections" \
    --duration "${bench_duration}s" "$@"
}

# ---- the products cases of bench/compare.sh ----------------------------------------

readonly kRows=100000
# 100 of the 100,000 prices lie in [500, 501): a narrow filter, counted and paged.
readonly kListQuery="price__gte=500&price__lt=501&sortby=price&order=desc&limit=20&page=2"

# Writes DIR/conf/app.conf and DIR/conf/tables.json for the products table on PORT; the
# database lines come on standard input.
writeProductsServer() {
  local dir=$1 port=$2
  writeServerConf "$dir" "$port"
  cp "$bench_dir/products_tables.json" "$dir/conf/tables.json"
}

# Asks each endpoint once and fails, showing the reply, unless it answers as a working
# server does: 200 for a read and for the listing, 201 for a creation.
checkProductsEndpoints() {
  local port=$1 base="http://$bench_host:$1/api/v1/products"
  expectStatus 200 "$base/1" || return 1
  expectStatus 200 "$base?$kListQuery" || return 1
  expectStatus 201 "$base" -X POST -H 'Content-Type: application/json' \
    --data '{"name":"bench item","price":12.5,"stock":3}'
}

expectStatus() {
  local want=$1 url=$2 reply got
  shift 2
  reply=$(curl -sS -w '\n%{http_code}' --max-time 10 \
    -H "Authorization: Bearer $TABLEGATE_API_TOKEN" "$@" "$url" || true)
  got=${reply##*$'\n'}
  if [ "$got" != "$want" ]; then
    say "$url answered ${got:-nothing}, not $want: ${reply%$'\n'*}"
    return 1
  fi
}

# From wrk's --latency output on standard input, prints "RATE P99 MAX ERRORS": requests per
# second, the 99th percentile and the longest latency in milliseconds, and the number of
# replies outside 2xx and 3xx plus socket errors (wrk's 2 s time-out included).
wrkFigures() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /m$/) return substr(v, 1, length(v) - 1) * 60000
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return "-"
    }
    /^ *Latency / && max == "" { max = ms($4) }
    /^ *99% / { p99 = ms($2) }
    /^Requests\/sec:/ { rate = $2 }
    /Non-2xx or 3xx responses:/ { errors += $NF }
    /Socket errors:/ {
      gsub(",", "")
      errors += $4 + $6 + $8 + $10
    }
    END {
      printf "%s %s %s %d\n", (rate == "" ? "-" : rate), (p99 == "" ? "-" : p99),
             (max == "" ? "-" : max), errors
    }'
}

# Runs one wrk case against the server on PORT and appends "LABEL RATE P99 MAX ERRORS" to
# RESULTS; prints wrk's report. CASE is get, get_signed, list or create (the products
# scripts) or health. Every products case sends the static token but get_signed, which is
# get with a token signed as the login signs it. A short unrecorded run first opens the
# pool's connections and warms the caches.
wrkCase() {
  local label=$1 case_name=$2 port=$3 results=$4 out=$4.wrk
  local url="http://$bench_host:$port" script=()
  local TABLEGATE_BENCH_TOKEN=$TABLEGATE_API_TOKEN
  [ "$case_name" = "${case_name%_signed}" ] || TABLEGATE_BENCH_TOKEN=$(signedToken)
  export TABLEGATE_BENCH_TOKEN
  if [ "$case_name" = health ]; then
    url+=/health
  else
    script=(--script "$bench_dir/product_${case_name%_signed}.lua")
  fi
  echo "== $label"
  if [ "$bench_warmup" -gt 0 ]; then
    wrk --threads "$bench_threads" --connections "$bench_connections" \
      --duration "${bench_warmup}s" "${script[@]}" "$url" -- "$kRows" >/dev/null
  fi
  runWrk --latency "${script[@]}" "$url" -- "$kRows" | tee "$out"
  echo "$label $(wrkFigures <"$out")" >>"$results"
}

# Unrecorded reads by key on PORT for SECONDS (none for 0), in which a pool grows to what
# the load needs, one connection at a time.
settleReads() {
  local port=$1 seconds=$2
  [ "$seconds" -gt 0 ] || return 0
  TABLEGATE_BENCH_TOKEN=$TABLEGATE_API_TOKEN wrk --threads "$bench_threads" \
    --connections "$bench_connections" --duration "${seconds}s" \
    --script "$bench_dir/product_get.lua" "http://$bench_host:$port" -- "$kRows" >/dev/null
}

# Runs pgbench with the statements of bench/pgbench_NAME.sql, prints its report and appends
# "LABEL TPS P99 MAX FAILURES" to $results; the 99th percentile and the longest latency come
# from a tenth of the transactions, logged at random (so the longest is a lower bound; a
# stall of the machine holds up all the clients at once, and shows about 4 times in 5).
pgbenchCase() {
  local label=$1 name=$2 out=$results.pgbench logs=$work/pgbench-log figures
  rm -rf "$logs" && mkdir -p "$logs"
  echo "== $label"
  pgbench -n -M prepared --client "$bench_connections" --jobs "$bench_threads" \
    --time "$bench_duration" -D "rows=$kRows" --log --sampling-rate=0.1 \
    --log-prefix="$logs/tx" -f "$bench_dir/pgbench_$name.sql" 2>&1 | tee "$out" || true
  figures=$(awk '
    /^tps = / { tps = $3 }
    /^number of failed transactions:/ { failed = $5 }
    /aborted/ { aborted = 1 }
    END { printf "%s %d\n", (tps == "" ? "-" : tps), failed + aborted }' "$out")
  local latencies
  latencies=$(cat "$logs"/tx.* | awk '{ print $3 / 1000 }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "- -"; else print v[int(NR * 0.99 + 0.5)], v[NR] }')
  echo "$label ${figures% *} $latencies ${figures#* }" >>"$results"
}

# ---- the PostgreSQL server of scripts/with-test-databases ----------------------------------

# Points psql and pgbench at it.
usePostgresTestDatabase() {
  # shellcheck disable=SC2153  # set by scripts/with-test-databases
  export PGHOST=$TABLEGATE_TEST_PG_HOST PGPORT=$TABLEGATE_TEST_PG_PORT
  export PGUSER=$TABLEGATE_TEST_PG_USER PGPASSWORD=$TABLEGATE_TEST_PG_PASSWORD
  export PGDATABASE=$TABLEGATE_TEST_PG_DB PGSSLMODE=disable
}

# Loads the products table of products_postgres.sql. VACUUM as well as ANALYZE: it sets
# the visibility map now, so that an autovacuum arriving in the middle of a run cannot
# change the plans between cases.
loadPostgresProducts() {
  psql -X -q -v ON_ERROR_STOP=1 --single-transaction -f "$bench_dir/products_postgres.sql"
  psql -X -q -v ON_ERROR_STOP=1 -c 'VACUUM (ANALYZE) products'
}

# Stops the server in $server_pid and, when $owned_work is set, removes $work when the
# script ends in any way (normal end, error, Ctrl-C, TERM, HUP).
server_pid=""
work=""
owned_work=""

# shellcheck disable=SC2317  # reached from the exit trap
cleanup() {
  local status=$?
  trap '' INT TERM HUP
  stopServer "$server_pid"
  [ -z "$owned_work" ] || rm -rf -- "$owned_work"
  exit "$status"
}

# Installs the clean-up. With no argument, also makes a fresh scratch directory in $work
# that the clean-up removes; with one, uses that directory as $work and leaves it.
useScratch() {
  trap cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if [ "$#" -eq 0 ]; then
    work=$(mktemp -d -t tablegate-bench.XXXXXXXX)
    owned_work=$work
  else
    work=$1
  fi
}
