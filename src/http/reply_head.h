#pragma once
// A reply's head as it goes on the wire, written into a buffer the caller keeps: the status
// line, the reply's fixed fields, every field in the order the reply holds them, and the
// empty line that ends the head. The bytes are those of Beast's serializer for the same
// reply with the fixed fields inserted first (status as three digits, the reply's reason or
// the standard one when it has none), so that the head and the body can go out in one
// gather write instead of a dozen small buffers.

#include <string>

#include "http/request.h"

namespace http {

// Appends `res`'s head to `out`.
void AppendReplyHead(const Response& res, std::string& out);

}  // namespace http
