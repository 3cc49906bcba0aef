#pragma once
// Form fields of a request body, by its Content-Type:
//
// - "application/x-www-form-urlencoded": the body decoded like a query string (see
//   query_string.h); this never fails, undecodable pairs are left out.
// - "multipart/form-data" with a "boundary" parameter: the text fields of the parts, in
//   order. A field is a part whose Content-Disposition is "form-data" with a "name"
//   parameter; parts that carry a "filename" (or "filename*") parameter are uploads and
//   are skipped, as are parts without a name. Field values are the part's bytes unchanged.
//   Parts may be delimited by CRLF or, leniently, by a bare LF; the preamble before the
//   first delimiter and the epilogue after the closing one are ignored.
// - any other type, or none: no fields.
//
// Media types and parameter names are compared without regard to case; parameters such as
// "charset" are allowed and ignored. Length limits are the caller's business: this reads
// what it is given.

#include <string_view>

#include "base/result.h"
#include "http/query_string.h"

namespace http {

// Errors (multipart only): no boundary parameter, no opening delimiter, a part whose headers
// are not ended by a blank line, or no closing delimiter.
base::Result<QueryParams> ParseFormBody(std::string_view content_type, std::string_view body);

}  // namespace http
