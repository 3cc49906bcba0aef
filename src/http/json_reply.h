#pragma once
// The reply writer for JSON bodies: "Content-Type: application/json; charset=utf-8", the
// status, and the body, compressed with gzip or deflate when compression is on, the body
// is long enough, the request's method is one of those listed and the client accepts it.
// Settings are read once by InitJsonReplies while the process initialises.

#include <string>

#include "http/request.h"

namespace http {

void InitJsonReplies();

// True when replies are indented: the run mode in effect is not "prod".
bool IndentJson();

void WriteJson(const Request& req, Response& res, unsigned status, std::string body);

}  // namespace http
