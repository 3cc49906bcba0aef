/*
 * Counts answered requests in a flat array of atomic cells, one per route and method label, and
 * renders them as text together with the figures of the services. Record and Write find a cell by
 * the same index formula, so the order of the routes and of the method labels must stay the same
 * in both. Requests are recorded while a document is being written, without a lock, so its figures
 * need not all belong to one instant. ServeAdmin has the document built anew for each request it
 * accepts.
 */
#include "app/metrics.h"

#include <array>
#include <atomic>
#include <cstdint>

#include <boost/beast/http/field.hpp>

#include "http/error_page.h"
#include "routers/method.h"

namespace app {
namespace {

namespace bh = boost::beast::http;

// The methods the server knows, then "other" for every method it does not.
constexpr size_t kMethodLabels = routers::kMethodCount + 1;
constexpr std::string_view kOtherMethod = "other";
constexpr std::string_view kUnmatched = "unmatched";

// The enumerator's value serves as the column, and methodLabel reads it back as a position in
// kAllMethods, so the two must be in the same order. An unknown method takes the column after the
// last known one.
size_t methodIndex(std::string_view method) {
  auto m = routers::ParseMethod(method);
  return m ? static_cast<size_t>(*m) : routers::kMethodCount;
}

std::string_view methodLabel(size_t index) {
  return index < routers::kMethodCount ? routers::MethodName(routers::kAllMethods[index])
                                       : kOtherMethod;
}

}  // namespace

// Statuses take slots as they first occur, without a lock. The server answers one route
// and method with a handful of statuses, far fewer than the slots; should a status find
// none free, it is counted as "other".
struct RequestMetrics::Cell {
  static constexpr size_t kSlots = 24;
  struct Slot {
    // Once set, a status is not replaced or cleared. Slots therefore fill from the front without
    // gaps, which lets Write stop at the first free one.
    std::atomic<uint32_t> status{0};  // 0: free
    std::atomic<uint64_t> count{0};
  };
  std::array<Slot, kSlots> slots;
  std::atomic<uint64_t> other{0};

  void Add(unsigned status) {
    // A status of 0 would look like a free slot, so it goes straight to "other".
    if (status != 0) {
      for (Slot& slot : slots) {
        uint32_t seen = slot.status.load(std::memory_order_acquire);
        if (seen == 0) {
          // Taken by this status, or meanwhile by another thread, perhaps for the same one.
          slot.status.compare_exchange_strong(seen, status, std::memory_order_acq_rel);
          // A failed exchange leaves the slot's real status in `seen`; a successful one leaves 0
          // there. If two threads bring 404 to the same free slot, one claims it, the other reads
          // 404, and both count there. Had the winner brought 500, the 404 would move on to the
          // next slot.
          if (seen == 0) seen = status;
        }
        if (seen == status) {
          // Relaxed order is enough: the count stands alone, and no other data is published
          // through it.
          slot.count.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
    }
    other.fetch_add(1, std::memory_order_relaxed);
  }
};

// The patterns are copied, so the caller's views need not outlive this call. The route list does
// not change afterwards, which is why route() can read it from several threads without a lock.
RequestMetrics::RequestMetrics(const std::vector<std::string_view>& patterns) {
  routes_.assign(patterns.begin(), patterns.end());
  routes_.emplace_back(kUnmatched);
  cells_ = std::make_unique<Cell[]>(routes_.size() * kMethodLabels);
  latency_ = std::make_unique<base::Histogram[]>(routes_.size());
}

// Defined here because deleting the array of cells needs the complete Cell, which the header only
// declares.
RequestMetrics::~RequestMetrics() = default;

// A pattern that is not in the list also falls to the last entry, so the index is always within
// both arrays.
size_t RequestMetrics::route(std::string_view pattern) const {
  const size_t last = routes_.size() - 1;
  if (pattern.empty()) return last;
  for (size_t i = 0; i < last; ++i) {
    if (routes_[i] == pattern) return i;
  }
  return last;
}

void RequestMetrics::Record(std::string_view pattern, std::string_view method, unsigned status,
                            std::chrono::nanoseconds took) const {
  const size_t r = route(pattern);
  // Cells lie route by route: with 5 method labels, route 2 and method 3 would give cell 13.
  cells_[r * kMethodLabels + methodIndex(method)].Add(status);
  latency_[r].Observe(took);
}

// Request counts appear only for statuses that have occurred, whereas the latency is written for
// every route, even one without requests.
void RequestMetrics::Write(base::MetricsText& out) const {
  constexpr std::string_view kRequests = "tablegate_http_requests_total";
  out.Family(kRequests, "counter", "Requests answered, by route pattern, method and status.");
  for (size_t r = 0; r < routes_.size(); ++r) {
    for (size_t m = 0; m < kMethodLabels; ++m) {
      const Cell& cell = cells_[r * kMethodLabels + m];
      auto sample = [&](std::string_view code, uint64_t n) {
        out.Sample(kRequests, {{"route", routes_[r]}, {"method", methodLabel(m)}, {"code", code}},
                   n);
      };
      for (const Cell::Slot& slot : cell.slots) {
        uint32_t status = slot.status.load(std::memory_order_acquire);
        if (status == 0) break;
        // A thread may have claimed the slot but not yet counted in it, so a new status can
        // briefly show 0.
        sample(std::to_string(status), slot.count.load(std::memory_order_relaxed));
      }
      if (uint64_t n = cell.other.load(std::memory_order_relaxed); n > 0) sample("other", n);
    }
  }
  constexpr std::string_view kLatency = "tablegate_http_request_duration_seconds";
  out.Family(kLatency, "histogram",
             "Time from a whole request to its reply, by route pattern, in seconds.");
  for (size_t r = 0; r < routes_.size(); ++r) {
    out.HistogramSamples(kLatency, {{"route", routes_[r]}}, latency_[r]);
  }
}

std::string MetricsDocument(const RequestMetrics& requests, const controllers::Services& services,
                            std::chrono::system_clock::time_point started) {
  base::MetricsText out;
  requests.Write(out);

  if (services.pool) {
    // One reading serves all the pool's figures, so the connections in use are computed from an
    // open and an idle count taken together.
    const db::Pool::Stats pool = services.pool->GetStats();
    auto gauge = [&out](std::string_view name, std::string_view help, int value) {
      out.Family(name, "gauge", help);
      // A negative value is written as 0, since the cast would turn -1 into 18446744073709551615.
      out.Sample(name, {}, static_cast<uint64_t>(value < 0 ? 0 : value));
    };
    auto counter = [&out](std::string_view name, std::string_view help, uint64_t value) {
      out.Family(name, "counter", help);
      out.Sample(name, {}, value);
    };
    gauge("tablegate_db_connections_open", "Database connections open, lent or idle.", pool.open);
    gauge("tablegate_db_connections_idle", "Database connections open and idle.", pool.idle);
    gauge("tablegate_db_connections_in_use", "Database connections lent to requests.",
          pool.open - pool.idle);
    counter("tablegate_db_connections_opened_total", "Database connections opened.", pool.opened);
    counter("tablegate_db_lease_waits_total",
            "Waits of a request for a database connection to come free.", pool.waits);
    counter("tablegate_db_lease_timeouts_total",
            "Waits for a database connection that ran out of time.", pool.timeouts);
    out.Family("tablegate_db_lease_wait_seconds_total", "counter",
               "Time spent waiting for a database connection to come free, in seconds.");
    // Converting to a floating-point duration keeps the fraction: 1500 ms is written as 1.5.
    out.Sample("tablegate_db_lease_wait_seconds_total", {},
               std::chrono::duration<double>(pool.waited).count());
  }

  constexpr std::string_view kErrors = "tablegate_db_errors_total";
  out.Family(kErrors, "counter",
             "Requests answered with an error because a statement or a connection failed, by "
             "the error of the reply.");
  // Database errors that have not occurred are written too, with the value their counter holds.
  for (const controllers::ApiErrorInfo& info : controllers::kApiErrors) {
    if (!controllers::IsDatabaseError(info.error)) continue;
    out.Sample(kErrors, {{"error", info.key}},
               services.counts.database_errors[static_cast<size_t>(info.error)].Value());
  }

  out.Family("tablegate_login_failures_total", "counter",
             "Failed logins, each counted by the login lockout.");
  out.Sample("tablegate_login_failures_total", {}, services.counts.login_failures.Value());
  if (services.lockout) {
    // When the lockout gives no figure, the family is left out rather than shown as 0.
    if (auto locked = services.lockout->LockedOut()) {
      out.Family("tablegate_login_lockouts_active", "gauge",
                 "Client addresses locked out of logging in now.");
      out.Sample("tablegate_login_lockouts_active", {}, static_cast<uint64_t>(*locked));
    }
  }
  if (services.sessions) {
    if (auto held = services.sessions->Held()) {
      out.Family("tablegate_sessions_live", "gauge", "Server-side sessions held.");
      out.Sample("tablegate_sessions_live", {}, static_cast<uint64_t>(*held));
    }
  }

  out.Family("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch, in seconds.");
  out.Sample("process_start_time_seconds", {},
             std::chrono::duration<double>(started.time_since_epoch()).count());
  return std::move(out.text());
}

void ServeAdmin(const http::Request& req, http::Response& res,
                const std::function<std::string()>& document) {
  std::string_view target = req.msg.target();
  // Without a "?", find gives npos and substr keeps the whole target. "/metrics?x=1" matches,
  // "/metrics/" does not. The path is tested before the method, so a POST elsewhere gets 404, not
  // 405.
  if (target.substr(0, target.find('?')) != "/metrics") {
    http::HtmlErrorPage(res, 404);
    return;
  }
  const auto method = req.msg.method();
  if (method != bh::verb::get && method != bh::verb::head) {
    http::HtmlErrorPage(res, 405);
    // HTTP requires a 405 reply to name the methods allowed.
    res.set(bh::field::allow, "GET, HEAD");
    return;
  }
  res.result(200);
  res.set(bh::field::content_type, base::kMetricsContentType);
  // Built only after both checks have passed; HEAD pays for the whole document just as GET does.
  res.body() = document();
}

}  // namespace app
