#include "routers/path_clean.h"

#include <vector>

namespace routers {

std::string CleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);

  // The kept segments, as views into `path`. Empty segments (from runs of "/" and from a
  // trailing "/") are dropped as they come: both step 1 and step 4 amount to that once the
  // result is joined back with single slashes.
  std::vector<std::string_view> kept;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }

  if (kept.empty()) return "/";
  std::string out;
  out.reserve(path.size());
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  return out;
}

}  // namespace routers
