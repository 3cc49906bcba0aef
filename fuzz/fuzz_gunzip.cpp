// Gzip request bodies, inflated under a small limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMaxBytes = 64 * 1024;
  std::string_view gz(reinterpret_cast<const char*>(data), size);
  auto body = http::GunzipBody(gz, kMaxBytes);
  if (body.ok()) {
    if (body.value().size() > kMaxBytes) __builtin_trap();
    // What came out goes back in and out again unchanged.
    auto again = http::Compress(body.value(), http::Encoding::kGzip, 1);
    if (!again.ok()) __builtin_trap();
    auto round = http::GunzipBody(again.value(), kMaxBytes);
    if (!round.ok() || round.value() != body.value()) __builtin_trap();
  }
  return 0;
}
