#pragma once
// Request processing: method check, body, filters, path cleaning, route lookup, the
// "_method" override, the operation, and the replies for whatever fails on the way.
// Built once while the process initialises; Handle runs on many worker threads at once
// and only reads the router and the Services it hands to every operation.

#include <functional>
#include <string>
#include <vector>

#include "controllers/context.h"
#include "http/request.h"
#include "routers/method.h"
#include "routers/route_table.h"

namespace routers {

using controllers::Context;
using Operation = std::function<void(Context&)>;

// The operations of a handler registered without a method list, named after the methods;
// an empty one answers 405.
struct HandlerOps {
  Operation Get, Post, Put, Delete;
};

// A function that runs before routing. Answers true when it has written the reply, which
// ends the request.
using Filter = std::function<bool(http::Request&, http::Response&)>;

struct RouterSettings {
  bool copy_body = false;        // hand request bodies to operations
  uint64_t max_body = 67108864;  // longest body kept
  bool dev = false;              // run mode exactly "dev"
};

class Router {
 public:
  // `services` must outlive the router; every operation receives it.
  Router(RouterSettings settings, const controllers::Services& services)
      : settings_(settings), services_(services) {}

  // A route without a method list: every method finds it; the operation is named after it.
  void Add(std::string_view pattern, HandlerOps ops);
  // A route for one method with its operation.
  void Add(std::string_view pattern, Method method, Operation op);
  // A filter for `prefix` and every path below it ("/" for every path).
  void AddFilter(std::string prefix, Filter filter);
  void Handle(http::Request& req, http::Response& res) const;
  // Whether Handle answers `msg` without running an operation, so without the database:
  // a method this server does not know, OPTIONS, a malformed target, or no route for the
  // method and path (the filters may still answer, and none of them waits on the database).
  bool NeedsNoOperation(const http::Message& msg) const;
  // The route of `m` that a cleaned path reaches (see RouteTable::Find).
  std::optional<RouteMatch> Find(Method m, std::string_view cleaned_path) const {
    return table_.Find(m, cleaned_path);
  }
  // Every route pattern, each once, in the order of registration.
  std::vector<std::string_view> Patterns() const { return table_.Patterns(); }
  // The reply to a request whose body is longer than allowed.
  void TooLarge(const http::Message& msg, http::Response& res) const;

 private:
  struct Target {
    HandlerOps ops;  // without a method list
    Operation op;    // with one
  };
  bool readBody(http::Request& req, http::Response& res) const;
  void run(const Target& target, Method method, Context& ctx) const;
  // Answers a failure that escaped an operation: the status it had set, or 500.
  void failed(Context& ctx, std::string_view what) const;

  RouterSettings settings_;
  const controllers::Services& services_;
  RouteTable table_;
  std::vector<Target> targets_;
  std::vector<std::pair<std::string, Filter>> filters_;
};

}  // namespace routers
