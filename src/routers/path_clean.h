#pragma once
// Cleaning of a request path before it is matched against the route table or the filters'
// patterns. The path is taken as given (the query string already split off); cleaning
// works on its bytes and decodes nothing.

#include <string>
#include <string_view>

namespace routers {

// For a path beginning with "/", in this order:
//   1. each run of several "/" becomes one;
//   2. every "." segment is removed;
//   3. every ".." segment is removed together with the segment before it; a ".." with no
//      segment before it (at the start of the path) is removed alone;
//   4. a trailing "/" is removed, unless the path is "/" itself.
// So "/api/v1/users//5" gives "/api/v1/users/5", "/api/v1/x/../users" gives
// "/api/v1/users", "/../health" gives "/health" and "/.." gives "/".
//
// A path that does not begin with "/" (the empty path included) is returned unchanged: such
// a path matches no route, and RouteTable::Find turns it away, so there is nothing to gain
// from rewriting it. Pure; callable from any thread.
std::string CleanPath(std::string_view path);

}  // namespace routers
