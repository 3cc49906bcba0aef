#pragma once
// One HTTP request as the filters and operations see it, and the reply they build. Both
// belong to one request alone and are used by one thread at a time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/query_string.h"
#include "http/session_store.h"

namespace http {

// A reply: Beast's message, and header lines that every reply of a kind carries, kept as
// one constant text so that they cost no field of their own per request.
struct Response : boost::beast::http::response<boost::beast::http::string_body> {
  // Complete header lines ("Name: value\r\n" each) in static storage, written as they stand
  // right after the status line, before the fields: set only while the reply has no field,
  // or they go out ahead of fields set before them. find() and operator[] do not see them.
  std::string_view fixed_fields;
};
using Message = boost::beast::http::request<boost::beast::http::string_body>;

// Who made a request, as the request guard found it: the record of the caller that the
// guard keeps for the request's life. An absent member was not set; a set one may be null.
struct Caller {
  std::optional<boost::json::value> user_id;
  std::optional<boost::json::value> user_email;
  std::string_view auth_method;  // "static_token" for the static token, else empty
};

struct Request {
  Message msg;             // method, target, headers; the body as received
  std::string path;        // the target's path, percent-decoded
  std::string route_path;  // `path` cleaned, as routes and filters see it
  // The pattern of the route that `route_path` reaches for the request's method, found
  // before the filters run; empty when none does. Views the router's own text.
  std::string_view route_pattern;
  std::string raw_query;  // the target's query string, as sent
  QueryParams query;      // the decoded query string
  QueryParams form;       // fields of a form-encoded or multipart body
  std::string body;       // what operations read: empty unless bodies are copied
  std::string peer;       // the client's address
  bool tls = false;       // came over HTTPS
  // When the whole request had been read, before it waited for a worker.
  std::chrono::steady_clock::time_point received{};
  SessionPtr session;  // the client's session when sessions are on; null otherwise
  Caller caller;       // set by the request guard when it lets the request pass
  // Sessions are on but the store failed to attach one: `session` is null, and what needs
  // the session answers 500.
  bool session_failed = false;

  std::string_view Header(boost::beast::http::field f) const {
    auto it = msg.find(f);
    return it == msg.end() ? std::string_view() : std::string_view(it->value());
  }
};

}  // namespace http
