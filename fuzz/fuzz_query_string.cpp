// The query-string decoder, as it reads URLs and form-encoded bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/query_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  http::QueryParams params = http::QueryParams::Parse(text);

  // Decoding never makes bytes: the pairs together are at most as long as the text.
  // Every name is found again (looked up for the first pairs only: each lookup walks them
  // all, and the fuzzer should spend its time decoding).
  size_t decoded = 0;
  size_t looked_up = 0;
  for (const http::QueryParam p : params) {
    decoded += p.name.size() + p.value.size();
    if (++looked_up > 32) continue;
    if (params.First(p.name) == std::nullopt) __builtin_trap();
    if (params.All(p.name).empty()) __builtin_trap();
  }
  if (decoded > text.size()) __builtin_trap();

  // A copy owns its bytes: its views must stay readable after the original is gone.
  http::QueryParams copy = params;
  params = http::QueryParams();
  size_t again = 0;
  for (const http::QueryParam p : copy) again += p.name.size() + p.value.size();
  if (again != decoded) __builtin_trap();
  return 0;
}
