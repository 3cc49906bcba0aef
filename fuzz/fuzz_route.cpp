// Path cleaning and route matching: the request target's path through CleanPath, then
// looked up among the server's routes. The first byte chooses the method.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "routers/path_clean.h"
#include "routers/route_table.h"

namespace {

using routers::Method;

routers::RouteTable makeTable() {
  routers::RouteTable t;
  const Method post[] = {Method::kPost};
  const Method get[] = {Method::kGet};
  const Method one[] = {Method::kGet, Method::kPut, Method::kDelete};
  const Method list[] = {Method::kGet, Method::kPost};
  t.Add("/api/v1/auth/login", post, 1);
  t.Add("/api/v1/auth/login-session", post, 2);
  t.Add("/api/v1/auth/logout", post, 3);
  t.Add("/api/v1/raw", get, 4);
  t.Add("/health", {}, 5);
  t.Add("/api/v1/:table", list, 6);
  t.Add("/api/v1/:table/:id", one, 7);
  t.Add("/", get, 8);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const routers::RouteTable table = makeTable();
  if (size < 1) return 0;
  const auto method = routers::kAllMethods[data[0] % routers::kMethodCount];
  std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string cleaned = routers::CleanPath(path);
  // A clean path stays as it is when cleaned again.
  if (routers::CleanPath(cleaned) != cleaned) __builtin_trap();
  if (!path.starts_with('/') && cleaned != path) __builtin_trap();

  for (std::string_view p : {std::string_view(cleaned), path}) {
    auto match = table.Find(method, p);
    if (!match) continue;
    if (match->target < 1 || match->target > 8) __builtin_trap();
    for (const auto& [name, value] : match->params) {
      if (value.empty() || value.find('/') != std::string_view::npos) __builtin_trap();
      if (match->Param(name) != value) __builtin_trap();
    }
  }
  return 0;
}
