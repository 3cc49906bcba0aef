// Form bodies: the first line of the input is the Content-Type, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/form_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view content_type = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  auto fields = http::ParseFormBody(content_type, body);
  if (!fields.ok()) return 0;
  // Decoding and splitting never make bytes: the fields together are at most the body.
  size_t total = 0;
  for (const http::QueryParam p : fields.value()) total += p.name.size() + p.value.size();
  if (total > body.size()) __builtin_trap();
  return 0;
}
