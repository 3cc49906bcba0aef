// The JSON body of creation and update: the document, the object, each member's value, and
// the same body read in place, which must agree with the document member by member.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_parse.h"
#include "controllers/json_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::ParseJson(text);
  if (doc.ok()) (void)base::JsonKindName(doc.value());

  std::string buffer(text);
  auto members = controllers::ReadBodyMembers(buffer);
  auto object = controllers::ParseBodyObject(text);
  if (members.ok() != object.ok()) __builtin_trap();
  if (!object.ok()) return 0;
  if (members.value().size() != object.value().size()) __builtin_trap();
  size_t i = 0;
  for (const auto& member : object.value()) {
    const base::JsonMember& read = members.value()[i++];
    if (read.name != std::string_view(member.key()) || read.kind != member.value().kind()) {
      __builtin_trap();
    }
    if (member.value().is_string() && read.text != std::string_view(member.value().get_string())) {
      __builtin_trap();
    }
    auto value = controllers::MemberValue(member.value());
    // Only arrays and objects are no column values.
    if (value.ok() == (member.value().is_array() || member.value().is_object())) __builtin_trap();
    if (controllers::MemberValue(read).ok() != value.ok()) __builtin_trap();
  }
  return 0;
}
