#include "http/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "base/text.h"

namespace http {
namespace {

// zlib counts buffer sizes in uInt; larger buffers go in slices of at most this size.
constexpr size_t kMaxSlice = UINT_MAX;

// Ends a zlib stream however the function that set it up returns.
class StreamGuard {
 public:
  StreamGuard(z_stream& zs, int (*end)(z_streamp)) : zs_(zs), end_(end) {}
  ~StreamGuard() { end_(&zs_); }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

 private:
  z_stream& zs_;
  int (*end_)(z_streamp);
};

std::string zlibMessage(const z_stream& zs, int rc) {
  return zs.msg != nullptr ? zs.msg : "zlib error " + std::to_string(rc);
}

// A deflate stream kept by one thread from reply to reply. Starting a stream allocates and
// clears a few hundred KiB of zlib state; deflateReset makes the same state ready for the
// next body, with the same output as a fresh stream. A stream is started afresh when the
// level changes, and ended when its thread ends.
class ReusedDeflate {
 public:
  explicit ReusedDeflate(int window_bits) : window_bits_(window_bits) {}
  ~ReusedDeflate() {
    if (ready_) deflateEnd(&zs_);
  }
  ReusedDeflate(const ReusedDeflate&) = delete;
  ReusedDeflate& operator=(const ReusedDeflate&) = delete;

  // The stream, ready for a new body at `level`; an error when zlib cannot start one.
  base::Result<z_stream*> Start(int level) {
    if (ready_ && level_ == level && deflateReset(&zs_) == Z_OK) return &zs_;
    if (ready_) deflateEnd(&zs_);
    ready_ = false;
    zs_ = z_stream{};
    if (int rc = deflateInit2(&zs_, level, Z_DEFLATED, window_bits_, 8, Z_DEFAULT_STRATEGY);
        rc != Z_OK) {
      return base::Error("cannot start compression: " + zlibMessage(zs_, rc));
    }
    ready_ = true;
    level_ = level;
    return &zs_;
  }

 private:
  const int window_bits_;
  z_stream zs_{};
  bool ready_ = false;
  int level_ = 0;
};

// Gives zlib the next slice of the input when it has used up the previous one.
void feed(z_stream& zs, std::string_view& rest) {
  if (zs.avail_in != 0 || rest.empty()) return;
  size_t n = std::min(rest.size(), kMaxSlice);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
  zs.avail_in = static_cast<uInt>(n);
  rest.remove_prefix(n);
}

// A weight "0" to "1" with up to three decimals, in thousandths.
std::optional<int> parseWeight(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int whole = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty()) return whole * 1000;
  if (s[0] != '.' || s.size() > 4) return std::nullopt;
  int fraction = 0;
  for (size_t i = 1; i < 4; ++i) {
    int digit = 0;
    if (i < s.size()) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      digit = s[i] - '0';
    }
    fraction = fraction * 10 + digit;
  }
  if (whole == 1 && fraction != 0) return std::nullopt;
  return whole * 1000 + fraction;
}

}  // namespace

base::Result<std::string> GunzipBody(std::string_view gz, size_t max_bytes) {
  if (gz.empty()) return base::Error("gzip body is empty");

  z_stream zs{};
  if (int rc = inflateInit2(&zs, 16 + MAX_WBITS); rc != Z_OK) {
    return base::Error("cannot start gzip decoding: " + zlibMessage(zs, rc));
  }
  StreamGuard guard(zs, inflateEnd);

  std::string out;
  out.reserve(std::min(max_bytes, gz.size() * 4));
  std::string_view rest = gz;
  char chunk[16384];
  for (;;) {
    feed(zs, rest);
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return base::Error("corrupt gzip body: " + zlibMessage(zs, rc));
    }
    // Checked per chunk, before keeping it: memory stays within the limit plus one chunk.
    size_t produced = sizeof chunk - zs.avail_out;
    if (produced > max_bytes - out.size()) {
      return base::Error(base::ErrorCode::kTooLarge, "gzip body inflates past the limit of " +
                                                         std::to_string(max_bytes) + " bytes");
    }
    out.append(chunk, produced);

    bool input_done = zs.avail_in == 0 && rest.empty();
    if (rc == Z_STREAM_END) {
      if (input_done) return out;
      // Concatenated members form one valid gzip file; whatever follows must be another.
      if (inflateReset(&zs) != Z_OK) return base::Error("cannot restart gzip decoding");
      continue;
    }
    // With a fresh output chunk every round, no progress can only mean no more input.
    if (rc == Z_BUF_ERROR && input_done) return base::Error("gzip body is cut short");
  }
}

bool IsBodyTooLarge(const base::Error& error) {
  return !error.ok() && error.code() == base::ErrorCode::kTooLarge;
}

Encoding ChooseEncoding(std::string_view accept_encoding) {
  // Weights in thousandths; -1 while a coding is not listed.
  int gzip = -1;
  int deflate = -1;
  int any = -1;
  for (std::string_view entry : base::Split(accept_encoding, ',')) {
    std::vector<std::string_view> parts = base::Split(entry, ';');
    std::string coding = base::ToLower(base::Trim(parts[0]));
    if (coding.empty()) continue;

    std::optional<int> weight = 1000;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view param = parts[i];
      size_t eq = param.find('=');
      std::string_view name = base::Trim(param.substr(0, eq));
      if (base::ToLower(name) != "q") continue;
      weight = eq == std::string_view::npos ? std::nullopt
                                            : parseWeight(base::Trim(param.substr(eq + 1)));
    }
    if (!weight) continue;

    int* slot = nullptr;
    if (coding == "gzip" || coding == "x-gzip") {
      slot = &gzip;
    } else if (coding == "deflate") {
      slot = &deflate;
    } else if (coding == "*") {
      slot = &any;
    }
    if (slot != nullptr && *slot < 0) *slot = *weight;
  }

  // A coding the list does not name is acceptable only through "*".
  int gzip_q = gzip >= 0 ? gzip : std::max(any, 0);
  int deflate_q = deflate >= 0 ? deflate : std::max(any, 0);
  if (gzip_q == 0 && deflate_q == 0) return Encoding::kIdentity;
  return gzip_q >= deflate_q ? Encoding::kGzip : Encoding::kDeflate;
}

std::string_view EncodingName(Encoding e) {
  switch (e) {
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kDeflate:
      return "deflate";
    case Encoding::kIdentity:
      break;
  }
  return "";
}

base::Result<std::string> Compress(std::string_view body, Encoding e, int level) {
  if (level < 0 || level > 9) {
    return base::Error("compression level " + std::to_string(level) + " is outside 0 to 9");
  }
  if (e == Encoding::kIdentity) return std::string(body);

  // 16 added to the window bits asks zlib for a gzip wrapper; the bare value gives the zlib
  // wrapper that HTTP calls "deflate".
  thread_local ReusedDeflate gzip_stream(16 + MAX_WBITS), deflate_stream(MAX_WBITS);
  auto started = (e == Encoding::kGzip ? gzip_stream : deflate_stream).Start(level);
  if (!started.ok()) return started.error();
  z_stream& zs = *started.value();

  // The bound covers the wrapper too, so normally a single round finishes the stream.
  std::string out(deflateBound(&zs, body.size()), '\0');
  size_t written = 0;
  std::string_view rest = body;
  for (;;) {
    feed(zs, rest);
    if (written == out.size()) out.resize(out.size() * 2 + 64);
    size_t room = std::min(out.size() - written, kMaxSlice);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs.avail_out = static_cast<uInt>(room);
    int flush = zs.avail_in == 0 && rest.empty() ? Z_FINISH : Z_NO_FLUSH;
    int rc = deflate(&zs, flush);
    written += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Error("compression failed: " + zlibMessage(zs, rc));
    }
  }
  out.resize(written);
  return out;
}

}  // namespace http
