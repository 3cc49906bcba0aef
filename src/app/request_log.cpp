#include "app/request_log.h"

#include "base/log.h"
#include "base/request_line.h"
#include "base/text.h"

namespace app {

void LogRequest(const http::Request& req, const http::Response& res,
                std::chrono::nanoseconds took) {
  if (!base::LogEnabled(base::LogLevel::kDebug)) return;
  base::RequestLine line;
  auto header = req.msg.find("X-Forwarded-For");
  std::string_view forwarded = header == req.msg.end() ? "" : std::string_view(header->value());
  // What the client sent is written with its control characters escaped: a decoded "%0A"
  // in the path must not start a line of its own.
  const std::string client = base::EscapeControlCharacters(
      forwarded.empty() ? std::string_view(req.peer)
                        : base::Trim(forwarded.substr(0, forwarded.find(','))));
  const std::string method = base::EscapeControlCharacters(req.msg.method_string());
  const std::string path = base::EscapeControlCharacters(req.path);
  line.client = client;
  line.status = res.result_int();
  line.took = took;
  line.method = method;
  line.path = path;
  line.matched = !req.route_pattern.empty();
  line.pattern = req.route_pattern;
  base::LogDebug(base::RequestLogText(line));
}

}  // namespace app
