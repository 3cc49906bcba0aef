#pragma once
// The reply writer for JSON bodies: "Content-Type: application/json; charset=utf-8", the
// status, and the body, compressed with gzip or deflate when compression is on, the body
// is long enough, the request's method is one of those listed and the client accepts it.

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace http {

struct ReplySettings {
  bool indent = false;                      // run mode set and not "prod"
  bool gzip = false;                        // EnableGzip
  size_t min_length = 20;                   // gzipMinLength
  int level = 1;                            // gzipCompressLevel, 0 to 9
  std::vector<std::string> methods{"GET"};  // includedMethods, upper case
};

// {"error": message, "success": false}, indented or compact.
std::string ErrorJson(std::string_view message, bool indent);

void WriteJson(const ReplySettings& settings, const Request& req, Response& res, unsigned status,
               std::string body);

}  // namespace http
