-- wrk: the mixed load of bench/soak.sh on the soak_items table. Each request is drawn at
-- random: 40 % GET by key and 20 % listings of the seed rows, 20 % creates, 10 % updates
-- of seed rows, 10 % deletes of rows made only to be deleted, each deleted once.
--
-- Environment (set by bench/soak.sh):
--   TABLEGATE_BENCH_TOKEN  the bearer token
--   SOAK_SEED_ROWS         seed rows, keys 1 to SOAK_SEED_ROWS
--   SOAK_DOOMED_FIRST      the first key of the rows to delete; they go up from there,
--                          thread by thread (SOAK_THREADS of them)
--   SOAK_RUN               a name for this run, part of every create's marker
--   SOAK_ACKED             a file prefix: each thread appends to PREFIX.<thread> the key of
--                          every create answered 201, one a line
--   SOAK_OUTAGE_FROM, SOAK_OUTAGE_TO  epoch seconds: replies before, between and after
--                          are counted apart

local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("thread_number", #threads)
end

local seed_rows, doomed_next, doomed_step, run, acked
local outage_from, outage_to
local counter = 0
-- Replies by "PHASE STATUS"; global, so that done() can read it from each thread. (wrk
-- copies a flat table from a thread, not a nested one.)
statuses = {}

function init(args)
  wrk.headers["Authorization"] = "Bearer " .. os.getenv("TABLEGATE_BENCH_TOKEN")
  wrk.headers["Content-Type"] = "application/json"
  seed_rows = tonumber(os.getenv("SOAK_SEED_ROWS"))
  doomed_step = tonumber(os.getenv("SOAK_THREADS"))
  doomed_next = tonumber(os.getenv("SOAK_DOOMED_FIRST")) + thread_number - 1
  run = os.getenv("SOAK_RUN")
  outage_from = tonumber(os.getenv("SOAK_OUTAGE_FROM"))
  outage_to = tonumber(os.getenv("SOAK_OUTAGE_TO"))
  acked = io.open(os.getenv("SOAK_ACKED") .. "." .. thread_number, "a")
  acked:setvbuf("line")
  math.randomseed(os.time() * 1000 + thread_number)
end

function request()
  local draw = math.random(100)
  if draw <= 40 then
    return wrk.format("GET", "/api/v1/soak_items/" .. math.random(seed_rows))
  elseif draw <= 60 then
    local page = math.random(10)
    return wrk.format("GET", "/api/v1/soak_items?marker=seed&sortby=stock&order=desc" ..
                             "&limit=20&page=" .. page)
  elseif draw <= 80 then
    counter = counter + 1
    local marker = run .. "-" .. thread_number .. "-" .. counter
    return wrk.format("POST", "/api/v1/soak_items", nil,
                      '{"marker":"' .. marker .. '","name":"soak item","stock":' ..
                      math.random(1000) .. '}')
  elseif draw <= 90 then
    return wrk.format("PUT", "/api/v1/soak_items/" .. math.random(seed_rows), nil,
                      '{"stock":' .. math.random(1000) .. '}')
  else
    local key = doomed_next
    doomed_next = doomed_next + doomed_step
    return wrk.format("DELETE", "/api/v1/soak_items/" .. key)
  end
end

function response(status, headers, body)
  local now = os.time()
  local phase = now < outage_from and "before" or (now <= outage_to and "outage" or "after")
  local k = phase .. " " .. status
  statuses[k] = (statuses[k] or 0) + 1
  if status == 201 then
    -- The reply names the key; the marker check in soak.sh finds the row by it.
    local key = string.match(body, '"id_":%s*(%d+)')
    if key then acked:write(key, "\n") end
  end
end

function done(summary, latency, requests)
  local lines = {}
  for _, thread in ipairs(threads) do
    for k, n in pairs(thread:get("statuses")) do lines[k] = (lines[k] or 0) + n end
  end
  for k, n in pairs(lines) do io.write("soak-status ", k, " ", n, "\n") end
end
