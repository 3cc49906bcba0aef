// The JSON body of creation and update: the document, the object, each member's value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_parse.h"
#include "controllers/json_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::ParseJson(text);
  if (doc.ok()) (void)base::JsonKindName(doc.value());

  auto object = controllers::ParseBodyObject(text);
  if (!object.ok()) return 0;
  for (const auto& member : object.value()) {
    auto value = controllers::MemberValue(member.value());
    // Only arrays and objects are no column values.
    if (value.ok() == (member.value().is_array() || member.value().is_object())) __builtin_trap();
  }
  return 0;
}
