-- wrk: GET /api/v1/products/<key>, a key drawn at random for every request from 1 to
-- the row count given after "--" on wrk's command line (100000 when absent).

local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end

local rows = 100000

function init(args)
  wrk.headers["Authorization"] = "Bearer " .. os.getenv("TABLEGATE_BENCH_TOKEN")
  rows = tonumber(args[1]) or rows
  -- Each thread draws its own sequence.
  math.randomseed(os.time() * 1000 + (thread_number or 0))
end

function request()
  return wrk.format("GET", "/api/v1/products/" .. math.random(1, rows))
end
