#pragma once
// What an operation receives: the state built at start-up, the request, the reply it fills
// and the path parameters of the matched route.

#include <span>
#include <string_view>
#include <utility>

#include "controllers/services.h"
#include "http/request.h"

namespace controllers {

using PathParam = std::pair<std::string_view, std::string_view>;  // name without ":", value

struct Context {
  const Services& services;
  http::Request& req;
  http::Response& res;
  std::span<const PathParam> params;

  // A path parameter, named with or without its leading ":"; empty when there is none.
  std::string_view Param(std::string_view name) const {
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    for (const auto& [n, v] : params) {
      if (n == name) return v;
    }
    return {};
  }
};

}  // namespace controllers
