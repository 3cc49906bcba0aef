/*
 * Builds a reply's head by plain appends to the caller's string, so bytes already in it stay in
 * front and the body is left to the caller.
 */
#include "http/reply_head.h"

#include <boost/beast/http/status.hpp>

namespace http {

void AppendReplyHead(const Response& res, std::string& out) {
  const unsigned version = res.version();
  const unsigned status = res.result_int();
  // Beast holds the version as major * 10 + minor, so 11 gives "1.1"; status 404 gives '4', '0',
  // '4'. The array has no terminating zero, hence the append by its size.
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10 % 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + status / 100 % 10),
                       static_cast<char>('0' + status / 10 % 10),
                       static_cast<char>('0' + status % 10),
                       ' '};
  out.append(line, sizeof line);
  const auto reason = res.reason();
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  out.append(res.fixed_fields);
  for (const auto& field : res) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size()).append(": ").append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace http
