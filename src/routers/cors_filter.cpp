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
// carries, then the methods and headers allowed. A preflight carries the first three and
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

}  // namespace

bool CorsFilter(http::Request& req, http::Response& res) {
  std::string_view rm = req.Header(bh::field::access_control_request_method);
  std::string_view rh = req.Header(bh::field::access_control_request_headers);
  if (req.msg.method() == bh::verb::options && (!rm.empty() || !rh.empty())) {
    for (std::string_view m : kAllowedMethods) {
      if (rm == m) res.set(bh::field::access_control_allow_methods, kMethods);
    }
    std::string headers = allowedOf(rh);
    if (!headers.empty()) res.set(bh::field::access_control_allow_headers, headers);
    res.fixed_fields = kCommonFields;
    res.result(bh::status::ok);
    res.body().clear();
    return true;
  }
  res.fixed_fields = kReplyFields;
  return false;
}

}  // namespace routers
