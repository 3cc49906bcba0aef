#include "routers/path_clean.h"

namespace routers {

std::string CleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);

  // The kept segments are written to `out` as they come, each after one "/". Empty
  // segments (from runs of "/" and from a trailing "/") are dropped, which is what steps 1
  // and 4 amount to once the segments are joined with single slashes; a ".." takes back the
  // last segment written.
  std::string out;
  out.reserve(path.size());
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      out.resize(out.empty() ? 0 : out.rfind('/'));
      continue;
    }
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

}  // namespace routers
