-- wrk: one page of the listing, filtered, sorted on an indexed column and paged past
-- the first pages; the server counts the matches and then reads the page.
wrk.method = "GET"
wrk.path = "/api/v1/products?price__gte=10&sortby=price&order=desc&limit=20&page=3"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TABLEGATE_BENCH_TOKEN")
