#pragma once
// The HTTP methods the server recognises. A request with any other method is turned away
// before routing, so everything past that point can hold a Method rather than text.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace routers {

// The values run from 0 to kMethodCount - 1 in this order, so a Method can index an
// array of per-method data.
enum class Method {
  kGet,
  kPost,
  kPut,
  kDelete,
  kPatch,
  kOptions,
  kHead,
  kTrace,
  kConnect,
  kMkcol,
  kCopy,
  kMove,
  kPropfind,
  kProppatch,
  kLock,
  kUnlock,
};

inline constexpr std::size_t kMethodCount = 16;

// Every recognised method, in the order of the enum.
inline constexpr std::array<Method, kMethodCount> kAllMethods = {
    Method::kGet,      Method::kPost,      Method::kPut,  Method::kDelete,
    Method::kPatch,    Method::kOptions,   Method::kHead, Method::kTrace,
    Method::kConnect,  Method::kMkcol,     Method::kCopy, Method::kMove,
    Method::kPropfind, Method::kProppatch, Method::kLock, Method::kUnlock,
};

// The method named exactly `name` ("GET", not "get" or " GET"); nothing for any other text.
std::optional<Method> ParseMethod(std::string_view name);

// The upper-case name of `m`, as it appears on the request line. Static text.
std::string_view MethodName(Method m);

}  // namespace routers
