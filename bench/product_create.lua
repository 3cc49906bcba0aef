-- wrk: POST /api/v1/products with a small JSON record; every request adds one row.
-- bench/pgbench_create.sql inserts the same values.
wrk.method = "POST"
wrk.path = "/api/v1/products"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TABLEGATE_BENCH_TOKEN")
wrk.body = '{"name":"bench item","price":12.5,"stock":3}'
