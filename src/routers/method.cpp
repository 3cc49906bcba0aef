#include "routers/method.h"

namespace routers {
namespace {

// Indexed by the enum's value; keep in step with the enum.
constexpr std::array<std::string_view, kMethodCount> kNames = {
    "GET",     "POST",  "PUT",  "DELETE", "PATCH",    "OPTIONS",   "HEAD", "TRACE",
    "CONNECT", "MKCOL", "COPY", "MOVE",   "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK",
};

}  // namespace

std::optional<Method> ParseMethod(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Method>(i);
  }
  return std::nullopt;
}

std::string_view MethodName(Method m) {
  return kNames[static_cast<std::size_t>(m)];
}

}  // namespace routers
