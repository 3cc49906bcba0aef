/*
 * Turns a parser error, or the Transfer-Encoding of a parsed header, into a refusal status, with 0
 * for no refusal to send; the two functions share no state.
 */
#include "http/request_framing.h"

#include <algorithm>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace http {

namespace bh = boost::beast::http;

unsigned StatusForParseError(const boost::beast::error_code& ec, std::string_view buffered,
                             size_t header_limit) {
  // Error values are unique only within a category: a socket error could share a number with a
  // case below.
  if (ec.category() != bh::make_error_code(bh::error::bad_target).category()) return 0;
  switch (static_cast<bh::error>(ec.value())) {
    case bh::error::end_of_stream:
    case bh::error::partial_message:
    case bh::error::short_read:
    case bh::error::bad_alloc:
      return 0;
    case bh::error::body_limit:
      return 413;
    case bh::error::header_limit:
      // The parser stops at the limit before it reads the request line when the line is
      // longer still.
      return buffered.substr(0, header_limit).find('\n') == std::string_view::npos ? 414 : 431;
    default:
      return 400;
  }
}

unsigned StatusForFraming(const Message& header) {
  std::vector<std::string> codings;
  bool given = false;
  // Beast keeps fields of one name adjacent, so this walk joins repeated lines into one list, in
  // order.
  for (auto it = header.find(bh::field::transfer_encoding);
       it != header.end() && it->name() == bh::field::transfer_encoding; ++it) {
    given = true;
    for (std::string_view coding : base::Split(it->value(), ',')) {
      coding = base::Trim(coding);
      if (!coding.empty()) codings.push_back(base::ToLower(coding));
    }
  }
  if (!given) return 0;
  if (header.version() < 11 || header.count(bh::field::content_length) > 0) return 400;
  // The empty test must precede back(). "chunked, gzip" gives 400 here, while "gzip, chunked"
  // passes on to 501.
  if (codings.empty() || codings.back() != "chunked") return 400;
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return 400;
  return codings.size() > 1 ? 501 : 0;
}

}  // namespace http
