#pragma once
// The OpenAPI 3.1 document of the API that this server publishes, made from the table
// definitions and the settings in Services: per table the listing with its query
// parameters, the single read, and creation, update and deletion where the table allows
// them; the login and logout endpoints (the session login only while sessions are on), the
// raw query endpoint only while it is switched on, the health endpoint and the document
// itself; the security schemes that the request guard accepts.
//
// What it never holds: a hidden column's name (not in a schema, a parameter, an enum, a
// default or a description, nor the user table's password member when that column is
// hidden), a column that listings may not filter or sort on among the filters or sort
// columns, and any secret (the static token is described, never shown). A table whose name
// no request can reach (upper-case letters, or a name that routing sends elsewhere, such
// as "raw" or "openapi.json" for GET) has none of the operations that it cannot serve.
//
// Pure: the same Services and routes give the same text, byte for byte, members of every
// object in ascending byte order, laid out as replies are (indented unless the run mode is
// "prod"). Built once at start-up, before serving.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/services.h"

namespace controllers {

// The route that a request would reach: its pattern ("/api/v1/:table") and the value of its
// ":table" parameter (empty when it has none).
struct RouteHit {
  std::string pattern;
  std::string table;
};

// Where a request with `method` ("GET", "POST", "PUT" or "DELETE") on the decoded path
// `path` goes; nothing when no route takes it.
using RouteFinder =
    std::function<std::optional<RouteHit>(std::string_view method, std::string_view path)>;

// The document's path of the document itself.
inline constexpr std::string_view kOpenApiPath = "/api/v1/openapi.json";

// The JSON text of the document.
std::string BuildOpenApiDocument(const Services& services, const RouteFinder& find_route);

}  // namespace controllers
