-- wrk: one page of the listing, narrowly filtered (100 of the 100,000 rows match), sorted
-- on the indexed column and paged; the server counts the matches and then reads the page.
wrk.method = "GET"
wrk.path = "/api/v1/products?price__gte=500&price__lt=501&sortby=price&order=desc&limit=20&page=2"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TABLEGATE_BENCH_TOKEN")
