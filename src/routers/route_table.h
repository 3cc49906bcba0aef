#pragma once
// The route table: path patterns registered per method, and the lookup of a cleaned
// request path among the routes of one method.
//
// A pattern is a path of "/"-separated segments; a segment is fixed text, matched exactly
// and case-sensitively, or a parameter, ":" followed by its name, which takes one whole
// non-empty segment of the request. Lookup goes from the left, one segment at a time; at
// each position:
//   1. the fixed segment equal to the request's segment is tried, with the rest of the path
//      below it;
//   2. failing that, when the request's segment is the last one and ends in ".json", ".xml"
//      or ".html", the segment less the suffix is compared with the fixed segments, and a
//      fixed segment that ends a route there is taken;
//   3. failing that, each parameter at the position (in the order of registration) takes
//      the whole segment, suffix included, and lookup goes on below it.
// A branch that fails further down falls back to the next step at the position above, so
// "/api/v1/raw/5" reaches "/api/v1/:table/:id" even though "/api/v1/raw" exists.
//
// Threads: the table is filled with Add while the process initialises, on one thread, and
// is only read afterwards; Find is const and takes no lock, so any number of threads may
// call it at once once Add is no longer called.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routers/method.h"

namespace routers {

// One successful lookup. It views into the RouteTable that produced it (pattern, parameter
// names) and into the path given to Find (parameter values): it must not outlive either.
struct RouteMatch {
  int target = 0;                 // as given to Add for the route
  std::string_view pattern;       // the route's pattern, e.g. "/api/v1/:table/:id"
  bool explicit_methods = false;  // whether the route was added with a method list
  // (name without ":", value) in the order of the pattern, e.g. {"table", "users"}.
  std::vector<std::pair<std::string_view, std::string_view>> params;

  // The value of the parameter `name`, written with or without its leading ":"; empty text
  // when the route has no such parameter.
  std::string_view Param(std::string_view name) const;
};

class RouteTable {
 public:
  // Registers `pattern` for each method of `methods`, or for every recognised method when
  // `methods` is empty. `target` is the caller's own tag for the route, handed back by Find.
  // `pattern` must begin with "/" and be clean ("/" alone, or no empty, "." or ".."
  // segments); a parameter segment needs a name after its ":". Adding a pattern again for
  // a method replaces the earlier route for that method.
  void Add(std::string_view pattern, std::span<const Method> methods, int target);

  // The route of method `m` that `cleaned_path` reaches, with its parameter values; nothing
  // when no route matches, and always nothing for a path that does not begin with "/". The
  // path is expected to have been through CleanPath; an uncleaned one is not repaired (an
  // empty segment, for instance, matches nothing). Allocates only the result's parameters.
  std::optional<RouteMatch> Find(Method m, std::string_view cleaned_path) const;

  // The target registered for `pattern`, exactly as added, and method `m`; nothing when the
  // pattern has no route for that method.
  std::optional<int> TargetOf(Method m, std::string_view pattern) const;

  // Every pattern added, each once, in the order of their first Add. Views into the table.
  std::vector<std::string_view> Patterns() const;

 private:
  struct Route {
    std::string pattern;
    int target = 0;
    bool explicit_methods = false;
    // Each parameter's name and the index of the path segment it takes.
    std::vector<std::pair<std::string, std::size_t>> params;
  };

  // One position of a method's tree. `text` is the fixed segment or the parameter name.
  struct Node {
    std::string text;
    std::vector<Node> fixed;
    std::vector<Node> params;
    int route = -1;  // index into routes_ of the route ending here, -1 for none
  };

  // The index of the route that `rest` (the path from the current position, each segment
  // preceded by "/") reaches from `node`, or -1.
  static int Match(const Node& node, std::string_view rest);

  std::vector<Route> routes_;
  std::array<Node, kMethodCount> roots_;
};

}  // namespace routers
