#pragma once
// One HTTP request as the filters and operations see it, and the reply they build. Both
// belong to one request alone and are used by one thread at a time.

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/query_string.h"

namespace http {

using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Message = boost::beast::http::request<boost::beast::http::string_body>;

struct Request {
  Message msg;             // method, target, headers; the body as received
  std::string path;        // the target's path, percent-decoded
  std::string route_path;  // `path` cleaned, as routes and filters see it
  std::string raw_query;   // the target's query string, as sent
  QueryParams query;       // the decoded query string
  QueryParams form;        // fields of a form-encoded or multipart body
  std::string body;        // what operations read: empty unless bodies are copied
  std::string peer;        // the client's address

  std::string_view Header(boost::beast::http::field f) const {
    auto it = msg.find(f);
    return it == msg.end() ? std::string_view() : std::string_view(it->value());
  }
};

}  // namespace http
