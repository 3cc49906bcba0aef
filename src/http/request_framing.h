#pragma once
// How the server judges the framing of a request before it reads the body: which requests it
// refuses, and with which status, when the parser stopped or the header leaves the length of
// the body in doubt. A request whose body length is in doubt cannot be answered and the
// connection kept: what the server takes for the next request might be the body of this one.

#include <string_view>

#include <boost/beast/core/error.hpp>

#include "http/request.h"

namespace http {

// The status of the reply to a request that the parser stopped at with `ec`, where
// `buffered` holds the bytes received and not yet parsed; 0 when there is no one to answer
// (the client closed the connection, or the read failed or timed out) and the connection
// is simply closed.
//   413 a body longer than allowed;
//   414 a request line that does not end within `header_limit` bytes;
//   431 a header section over `header_limit` bytes, or a field longer than the server holds;
//   400 anything else that is not HTTP/1.0 or HTTP/1.1 as the standard writes it.
unsigned StatusForParseError(const boost::beast::error_code& ec, std::string_view buffered,
                             size_t header_limit);

// Judges the header of a request that parsed: 0 when the body's length is certain, 400 when
// Transfer-Encoding is given with Content-Length, in an HTTP/1.0 request, or does not end
// in "chunked" exactly once, 501 when it names a coding besides "chunked".
unsigned StatusForFraming(const Message& header);

}  // namespace http
