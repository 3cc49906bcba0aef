// Gzip request bodies, inflated under a small limit and again under a wider one: the limit
// may only turn a body away for its size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Not a multiple of the reader's 16 KB chunks, so that the limit falls inside one.
  constexpr size_t kMaxBytes = 20000;
  constexpr size_t kWide = 4 * kMaxBytes;
  std::string_view gz(reinterpret_cast<const char*>(data), size);
  auto body = http::GunzipBody(gz, kMaxBytes);
  auto whole = http::GunzipBody(gz, kWide);

  if (body.ok()) {
    if (body.value().size() > kMaxBytes) __builtin_trap();
    if (!whole.ok() || whole.value() != body.value()) __builtin_trap();
  } else if (http::IsBodyTooLarge(body.error())) {
    // Too large under the limit: the whole body, when it is valid, is larger than that.
    if (whole.ok() && whole.value().size() <= kMaxBytes) __builtin_trap();
  } else if (whole.ok()) {
    __builtin_trap();  // refused for a reason other than size, yet readable under more room
  }
  return 0;
}
