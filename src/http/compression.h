#pragma once
// Compression of reply bodies and decompression of gzip request bodies, with zlib. Pure
// functions, safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace http {

// Inflates a gzip request body (one or more concatenated gzip members). Fails on data that
// is not gzip, is corrupt or is cut short. Inflation stops as soon as the output would pass
// `max_bytes`, so a small body that expands enormously never occupies more than that; the
// error is then one for which IsBodyTooLarge is true, and the caller answers 413.
base::Result<std::string> GunzipBody(std::string_view gz, size_t max_bytes);

// True for the error GunzipBody returns when the inflated body would exceed its limit.
bool IsBodyTooLarge(const base::Error& error);

enum class Encoding { kIdentity, kGzip, kDeflate };

// Chooses the reply's content coding from an Accept-Encoding header value: a comma-separated
// list of codings, each optionally with ";q=" and a weight from 0 to 1 (at most three
// decimals). Codings and parameter names are compared without regard to case, and "x-gzip"
// is taken as "gzip". "*" stands for every coding the list does not name, so on its own it
// selects gzip. The coding with the highest weight wins, gzip on a tie; weight 0 means "not
// acceptable", and an entry with an unreadable weight is ignored. When a coding is listed
// twice its first entry counts. Neither gzip nor deflate acceptable, or an empty header,
// gives kIdentity.
Encoding ChooseEncoding(std::string_view accept_encoding);

// The Content-Encoding token for `e`: "gzip", "deflate", or "" for kIdentity.
std::string_view EncodingName(Encoding e);

// Compresses `body` at `level` (0 to 9): a gzip stream for kGzip, a zlib stream (the HTTP
// "deflate" coding) for kDeflate, the body unchanged for kIdentity. Fails on a level outside
// 0 to 9 or when zlib reports an error.
base::Result<std::string> Compress(std::string_view body, Encoding e, int level);

}  // namespace http
