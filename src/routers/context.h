#pragma once
// What an operation receives: the request, the reply it fills and the matched route.

#include <functional>
#include <string_view>

#include "http/request.h"
#include "routers/method.h"
#include "routers/route_table.h"

namespace routers {

struct Context {
  http::Request& req;
  http::Response& res;
  const RouteMatch& route;
  Method method;  // after the "_method" override

  // A path parameter of the matched route; empty when the route has none of that name.
  std::string_view Param(std::string_view name) const { return route.Param(name); }
};

using Operation = std::function<void(Context&)>;

// The operations of a handler registered without a method list, named after the methods;
// an empty one answers 405.
struct HandlerOps {
  Operation Get, Post, Put, Delete;
};

// A function that runs before routing. Answers true when it has written the reply, which
// ends the request.
using Filter = std::function<bool(http::Request&, http::Response&)>;

}  // namespace routers
