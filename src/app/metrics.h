#pragma once
// The metrics of the admin port: counts of the requests answered, by route pattern, method
// and status, with their latency by route pattern; and GET /metrics, which writes those
// with the figures of the pool, the database errors, the logins, the lockouts, the sessions
// and the process's start, in the Prometheus text format (version 0.0.4).
//
// Series are labelled by route pattern, never by path, and by the methods the server knows
// plus "other", so that no client can make their number grow.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics.h"
#include "controllers/services.h"
#include "http/request.h"

namespace app {

class RequestMetrics {
 public:
  // The route patterns of the router; a request that reached none of them counts under
  // "unmatched".
  explicit RequestMetrics(const std::vector<std::string_view>& patterns);
  ~RequestMetrics();

  // Counts one answered request: the router's pattern for it (empty: none), its method as
  // sent, the reply's status and the time it took. Any thread may call it; it never waits.
  void Record(std::string_view pattern, std::string_view method, unsigned status,
              std::chrono::nanoseconds took) const;

  // tablegate_http_requests_total and tablegate_http_request_duration_seconds.
  void Write(base::MetricsText& out) const;

 private:
  struct Cell;  // the counts of one route and method, by status

  size_t route(std::string_view pattern) const;

  std::vector<std::string> routes_;             // the patterns, then "unmatched"
  std::unique_ptr<Cell[]> cells_;               // routes_ × kMethodLabels
  std::unique_ptr<base::Histogram[]> latency_;  // per route
};

// The whole document: the requests, then the figures that `services` holds, and the
// process's start as seconds since the epoch.
std::string MetricsDocument(const RequestMetrics& requests, const controllers::Services& services,
                            std::chrono::system_clock::time_point started);

// The admin port's handler: GET and HEAD of "/metrics" (any query ignored) answer with
// `document()`; any other method there 405, any other path 404.
void ServeAdmin(const http::Request& req, http::Response& res,
                const std::function<std::string()>& document);

}  // namespace app
