/*
 * Holds one tree of path segments per method and one flat list of routes that the trees refer to
 * by index. Add splits a pattern, appends a Route and walks or grows the tree of each method,
 * leaving the index on the last node. Find lets Match descend one tree for such an index, then
 * walks the path again to cut out the parameter values. TargetOf descends by the pattern's own
 * text instead. Results view into the stored routes, which a later Add may move, so registration
 * has to be finished before lookups start.
 */
#include "routers/route_table.h"

#include <algorithm>
#include <cassert>

namespace routers {
namespace {

// Each suffix starts with its dot and none is the ending of another, which the single pass in
// Match relies on.
constexpr std::array<std::string_view, 3> kSuffixes = {".json", ".xml", ".html"};

// The pattern's segments; none for "/".
std::vector<std::string_view> patternSegments(std::string_view pattern) {
  // Starting at 1 skips the leading "/". "/api/v1/:table" gives "api", "v1" and ":table", the
  // colon kept so that callers can tell a parameter from fixed text. The views point into
  // `pattern`.
  std::vector<std::string_view> segs;
  std::size_t pos = 1;
  while (pos < pattern.size()) {
    std::size_t slash = pattern.find('/', pos);
    if (slash == std::string_view::npos) slash = pattern.size();
    segs.push_back(pattern.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return segs;
}

// The child of `children` whose text is `text`, added when missing.
template <class Node>
Node& childFor(std::vector<Node>& children, std::string_view text) {
  // The reference returned stays good only until `children` grows again.
  for (Node& c : children) {
    if (c.text == text) return c;
  }
  Node& added = children.emplace_back();
  added.text = std::string(text);
  return added;
}

}  // namespace

std::string_view RouteMatch::Param(std::string_view name) const {
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

void RouteTable::Add(std::string_view pattern, std::span<const Method> methods, int target) {
  assert(!pattern.empty() && pattern.front() == '/');
  Route route;
  route.pattern = std::string(pattern);
  route.target = target;
  // Must be read before an empty `methods` is replaced by the full list below; afterwards the two
  // cases look the same.
  route.explicit_methods = !methods.empty();
  std::vector<std::string_view> segs = patternSegments(pattern);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    assert(!segs[i].empty() && segs[i] != "." && segs[i] != ".." && segs[i] != ":");
    // For "/api/v1/:table/:id" this stores {"table", 2} and {"id", 3}.
    if (segs[i].front() == ':') route.params.emplace_back(std::string(segs[i].substr(1)), i);
  }
  // A pattern added again gets a new entry. The earlier one stays, since nodes of other methods
  // may still hold its index.
  const int index = static_cast<int>(routes_.size());
  routes_.push_back(std::move(route));

  if (methods.empty()) methods = kAllMethods;
  for (Method m : methods) {
    // Only the node being descended into is referenced; growing its children cannot move it.
    Node* node = &roots_[static_cast<std::size_t>(m)];
    for (std::string_view seg : segs) {
      node =
          seg.front() == ':' ? &childFor(node->params, seg.substr(1)) : &childFor(node->fixed, seg);
    }
    // Overwriting the index is what makes a later Add win for this method alone.
    node->route = index;
  }
}

int RouteTable::Match(const Node& node, std::string_view rest) {
  // The path is used up here, but the node may only be a step towards longer patterns; its -1 then
  // sends the caller on to its next alternative.
  if (rest.empty()) return node.route;
  rest.remove_prefix(1);  // the "/" before this segment
  const std::size_t slash = rest.find('/');
  const bool last = slash == std::string_view::npos;
  const std::string_view seg = rest.substr(0, slash);
  // The "/" stays in front, so a trailing slash leaves "/" rather than nothing, and the next level
  // sees an empty segment and fails.
  const std::string_view below = last ? std::string_view() : rest.substr(slash);

  for (const Node& child : node.fixed) {
    if (child.text != seg) continue;
    if (int r = Match(child, below); r >= 0) return r;
    break;  // fixed texts are unique at a position
  }

  // With "/health" registered, "/health.json" arrives here as "health.json" and its stem "health"
  // finds the route.
  if (last) {
    for (std::string_view suffix : kSuffixes) {
      if (!seg.ends_with(suffix)) continue;
      const std::string_view stem = seg.substr(0, seg.size() - suffix.size());
      for (const Node& child : node.fixed) {
        if (child.text == stem && child.route >= 0) return child.route;
      }
      break;  // a segment has at most one of the suffixes
    }
  }

  if (seg.empty()) return -1;  // a parameter never takes an empty segment
  for (const Node& child : node.params) {
    if (int r = Match(child, below); r >= 0) return r;
  }
  return -1;
}

std::optional<int> RouteTable::TargetOf(Method m, std::string_view pattern) const {
  const Node* node = &roots_[static_cast<std::size_t>(m)];
  // Parameter names count here: "/api/v1/:t" does not find a route added as "/api/v1/:table".
  for (std::string_view seg : patternSegments(pattern)) {
    const bool param = !seg.empty() && seg.front() == ':';
    if (param) seg.remove_prefix(1);
    const std::vector<Node>& children = param ? node->params : node->fixed;
    auto child = std::find_if(children.begin(), children.end(),
                              [seg](const Node& c) { return c.text == seg; });
    if (child == children.end()) return std::nullopt;
    node = &*child;
  }
  if (node->route < 0) return std::nullopt;
  return routes_[static_cast<std::size_t>(node->route)].target;
}

std::optional<RouteMatch> RouteTable::Find(Method m, std::string_view cleaned_path) const {
  if (cleaned_path.empty() || cleaned_path.front() != '/') return std::nullopt;
  // "/" has no segments; every other path is a series of "/segment".
  const std::string_view rest = cleaned_path == "/" ? std::string_view() : cleaned_path;
  const int index = Match(roots_[static_cast<std::size_t>(m)], rest);
  if (index < 0) return std::nullopt;

  const Route& route = routes_[static_cast<std::size_t>(index)];
  RouteMatch found;
  found.target = route.target;
  found.pattern = route.pattern;
  found.explicit_methods = route.explicit_methods;
  if (route.params.empty()) return found;

  // The parameters' segment indices ascend, so one walk along the path collects them all.
  found.params.reserve(route.params.size());
  auto param = route.params.begin();
  std::size_t seg_index = 0;
  std::size_t pos = 1;
  // For "/api/v1/users/5" and the indices 2 and 3, the walk passes "api" and "v1", then takes
  // "users" and "5".
  while (param != route.params.end() && pos <= cleaned_path.size()) {
    std::size_t slash = cleaned_path.find('/', pos);
    if (slash == std::string_view::npos) slash = cleaned_path.size();
    if (seg_index == param->second) {
      found.params.emplace_back(param->first, cleaned_path.substr(pos, slash - pos));
      ++param;
    }
    ++seg_index;
    pos = slash + 1;
  }
  return found;
}

std::vector<std::string_view> RouteTable::Patterns() const {
  std::vector<std::string_view> out;
  for (const Route& route : routes_) {
    // A pattern added once per method has several entries in routes_, so repeats are skipped.
    if (std::find(out.begin(), out.end(), route.pattern) == out.end()) out.push_back(route.pattern);
  }
  return out;
}

}  // namespace routers
