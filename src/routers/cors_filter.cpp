#include "routers/cors_filter.h"

#include "base/text.h"

namespace routers {
namespace {

namespace bh = boost::beast::http;

constexpr std::string_view kMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr std::string_view kAllowedMethods[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
constexpr std::string_view kAllowedHeaders[] = {"origin", "authorization", "content-type",
                                                "accept"};

// The fields of every reply but a preflight's, as header lines: the ones every reply
// carries, then the methods and headers allowed. A preflight carries the first three, then
// the methods and headers it asked for.
constexpr std::string_view kReplyFields =
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Expose-Headers: Content-Length\r\n"
    "Access-Control-Allow-Methods: GET,POST,PUT,DELETE,OPTIONS\r\n"
    "Access-Control-Allow-Headers: Origin,Authorization,Content-Type,Accept\r\n";
constexpr std::string_view kCommonFields =
    kReplyFields.substr(0, kReplyFields.find("Access-Control-Allow-Methods"));

// The requested headers that are allowed, in the request's order and letter case.
std::string allowedOf(std::string_view requested) {
  std::string out;
  for (std::string_view part : base::Split(requested, ',')) {
    part = base::Trim(part);
    std::string lower = base::ToLower(part);
    for (std::string_view allowed : kAllowedHeaders) {
      if (lower == allowed) {
        if (!out.empty()) out.push_back(',');
        out.append(part);
        break;
      }
    }
  }
  return out;
}

// The constant lines go out right after the status line, so they stand in for fields only
// while the reply has none. A field set before the filters (the Server field of the dev
// mode, a new session's cookie) stays ahead of them: then they are set as fields, after it.
void addFields(http::Response& res, std::string_view lines) {
  if (res.begin() == res.end()) {
    res.fixed_fields = lines;
    return;
  }
  while (!lines.empty()) {
    const size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    const size_t colon = line.find(": ");
    res.set(line.substr(0, colon), line.substr(colon + 2));
    lines.remove_prefix(end + 2);
  }
}

}  // namespace

bool CorsFilter(http::Request& req, http::Response& res) {
  std::string_view rm = req.Header(bh::field::access_control_request_method);
  std::string_view rh = req.Header(bh::field::access_control_request_headers);
  if (req.msg.method() == bh::verb::options && (!rm.empty() || !rh.empty())) {
    addFields(res, kCommonFields);
    for (std::string_view m : kAllowedMethods) {
      if (rm == m) res.set(bh::field::access_control_allow_methods, kMethods);
    }
    std::string headers = allowedOf(rh);
    if (!headers.empty()) res.set(bh::field::access_control_allow_headers, headers);
    res.result(bh::status::ok);
    res.body().clear();
    return true;
  }
  addFields(res, kReplyFields);
  return false;
}

}  // namespace routers
