#include "app/request_log.h"

#include "base/log.h"
#include "base/request_line.h"
#include "base/text.h"

namespace app {

void LogRequest(const routers::Router& router, const http::Request& req, const http::Response& res,
                std::chrono::nanoseconds took) {
  if (!base::LogEnabled(base::LogLevel::kDebug)) return;
  base::RequestLine line;
  auto header = req.msg.find("X-Forwarded-For");
  std::string_view forwarded = header == req.msg.end() ? "" : std::string_view(header->value());
  line.client = forwarded.empty() ? std::string_view(req.peer)
                                  : base::Trim(forwarded.substr(0, forwarded.find(',')));
  line.status = res.result_int();
  line.took = took;
  line.method = std::string_view(req.msg.method_string());
  line.path = req.path;
  std::optional<routers::RouteMatch> match;
  if (auto method = routers::ParseMethod(line.method); method && !req.route_path.empty()) {
    match = router.Find(*method, req.route_path);
  }
  line.matched = match.has_value();
  if (match) line.pattern = match->pattern;
  base::LogDebug(base::RequestLogText(line));
}

}  // namespace app
