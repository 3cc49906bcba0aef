/*
 * Checks the HTTP helpers that turn raw request text into values and reply data into bytes: query
 * strings, form bodies, gzip bodies, the choice of an encoding, compression and the reply head.
 * Tables pair inputs with expected results, and a failing row prints its input or label. For
 * compression and heads the expected result comes from a second implementation, zlib called
 * directly or Beast's serializer, so that a mistake made alike in both directions can't hide. The
 * tests share no data, but compression streams live on in a thread from one call to the next.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/serializer.hpp>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/compression.h"
#include "http/form_body.h"
#include "http/query_string.h"
#include "http/reply_head.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies names and values into strings of their own, in query order and with repeated names kept,
// so that a plain vector comparison checks order and duplicates as well.
Pairs pairsOf(const http::QueryParams& params) {
  Pairs out;
  for (http::QueryParam p : params) out.emplace_back(p.name, p.value);
  return out;
}

// Inflates with zlib directly, independently of the code under test. `window_bits` 15 reads
// a zlib stream, 31 a gzip stream. Fails the test on any error.
std::string inflateWithZlib(std::string_view data, int window_bits) {
  // Zeroing leaves the allocator pointers null, which makes zlib use its own, and clears next_in
  // and avail_in, which must be set before inflateInit2.
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[4096];
  int rc = Z_OK;
  // Z_OK means there may be more to do. A complete stream ends the loop with Z_STREAM_END and a
  // cut one with Z_BUF_ERROR once no progress is possible, so the loop also ends on bad input.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Only the filled part of the chunk counts: 10000 bytes of text arrive as 4096, 4096 and 1808.
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
  EXPECT_EQ(zs.avail_in, 0u) << "bytes left after the stream";
  inflateEnd(&zs);
  return out;
}

// A gzip stream made by zlib directly, so the decoder is not tested against itself.
std::string gzipWithZlib(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream and gives the worst-case size, so a single deflate
  // call with Z_FINISH is enough.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused tail, whose zero bytes would otherwise follow the stream as garbage.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Text that compresses well, and bytes that hardly compress at all.
std::string repetitiveText(size_t n) {
  std::string s;
  while (s.size() < n) s += "{\"id\":\"42\",\"name\":\"lamp\",\"price\":\"10\"},";
  // The loop adds whole units and can overshoot; the cut makes the size exactly n, possibly in the
  // middle of an object.
  s.resize(n);
  return s;
}

// A linear congruential generator with a fixed seed, so each run tests the same bytes. The
// unsigned arithmetic wraps by definition.
std::string noisyBytes(size_t n) {
  std::string s(n, '\0');
  unsigned state = 12345;
  for (char& c : s) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after short periods.
    c = static_cast<char>(state >> 16);
  }
  return s;
}

// ---- query strings ----

TEST(QueryString, DecodesPairs) {
  // Pairs are split first and decoded afterwards, so %26 and %3d end up in a value instead of
  // acting as separators. A pair with a bad escape or a raw semicolon is dropped whole while its
  // neighbours stay: a=%4g&b=%g4&c=3 leaves only c. Empty pieces between ampersands vanish, but a
  // bare name gives an empty value. Only the first equals sign separates, so a=b=c gives the value
  // b=c.
  struct {
    const char* query;
    Pairs want;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"q=hello+world", {{"q", "hello world"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%41=%41%62", {{"A", "Ab"}}},
      {"%2B=%26%3d", {{"+", "&="}}},
      {"name=%C3%A9", {{"name", "\xC3\xA9"}}},
      {"a=%zz&b=2", {{"b", "2"}}},
      {"%zz=1&b=2", {{"b", "2"}}},
      {"a=1&b=%", {{"a", "1"}}},
      {"a=1&b=%4", {{"a", "1"}}},
      {"a=%4g&b=%g4&c=3", {{"c", "3"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"a;=1&c=3", {{"c", "3"}}},
      {"semi=%3B", {{"semi", ";"}}},
      {"a=1&a=2&b=3&a=4", {{"a", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=v", {{"", "v"}}},
      {"", {}},
      {"&", {}},
      {"price__gte=10&sortby=price&order=desc",
       {{"price__gte", "10"}, {"sortby", "price"}, {"order", "desc"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairsOf(http::QueryParams::Parse(c.query)), c.want) << c.query;
  }
}

TEST(QueryString, FirstValueOfAName) {
  struct {
    const char* query;
    const char* name;
    // Tells an absent name, nullopt, from one that is present with an empty value. In a=%zz&a=2
    // the first pair is dropped in parsing, so the first value is 2.
    std::optional<std::string> want;
  } cases[] = {
      {"a=1&a=2", "a", "1"},      {"a=&a=2", "a", ""},     {"a=%zz&a=2", "a", "2"},
      {"x=1&a=1", "a", "1"},      {"flag", "flag", ""},    {"a=1", "b", std::nullopt},
      {"A=1", "a", std::nullopt}, {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    // Kept in a variable because First returns a view, which is read after the call.
    const http::QueryParams params = http::QueryParams::Parse(c.query);
    std::optional<std::string_view> got = params.First(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want)
        << c.query << " / " << c.name;
  }
}

TEST(QueryString, AllValuesInOrder) {
  http::QueryParams params = http::QueryParams::Parse("a=1&b=x&a=2&a=");
  // An empty value counts as a value and keeps its place, while a name that never occurs gives an
  // empty list.
  EXPECT_EQ(params.All("a"), (std::vector<std::string_view>{"1", "2", ""}));
  EXPECT_TRUE(params.All("c").empty());
}

TEST(QueryString, CopiesAndAppendsStayIndependent) {
  std::optional<http::QueryParams> original = http::QueryParams::Parse("a=1&b=2");
  http::QueryParams copy = *original;
  // Destroys the source before the copy is read, so a copy that still pointed into the original's
  // storage would show up here.
  original.reset();
  // Appended text is taken as it stands: the trailing space must still be there below.
  copy.Append("c", "3 ");
  copy.Append("a", "late");
  EXPECT_EQ(pairsOf(copy), (Pairs{{"a", "1"}, {"b", "2"}, {"c", "3 "}, {"a", "late"}}));
  // The later a went to the end, so the first value is still 1.
  EXPECT_EQ(copy.First("a"), "1");
}

// ---- form bodies ----

constexpr char kMultipartBody[] =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Desk lamp\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file bytes\r\n"
    "--XyZ\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "two\r\nlines --XyZ inside\r\n--XyZX still inside\r\n"
    "--XyZ--\r\n"
    "epilogue to ignore";

// The other content types listed give an empty result, not an error. In a multipart body a
// delimiter counts only at the start of a line and when the boundary isn't continued by other
// text, so --XyZX stays inside the value of note. The line break before a delimiter is no part of
// the value: Desk lamp ends without one. Parts that have a filename, lack a name or have a
// disposition other than form-data are skipped.
TEST(FormBody, FieldsByContentType) {
  struct {
    const char* content_type;
    std::string body;
    Pairs want;
  } cases[] = {
      {"application/x-www-form-urlencoded", "a=1&_method=PUT", {{"a", "1"}, {"_method", "PUT"}}},
      {"application/x-www-form-urlencoded; charset=UTF-8",
       "name=%C3%A9+x&bad=%zz",
       {{"name", "\xC3\xA9 x"}}},
      {" Application/X-WWW-Form-URLEncoded ;charset=utf-8", "a=1", {{"a", "1"}}},
      {"application/json", "{\"a\":1}", {}},
      {"text/plain", "a=1", {}},
      {"", "a=1", {}},
      {"multipart/form-data; boundary=XyZ",
       kMultipartBody,
       {{"title", "Desk lamp"}, {"note", "two\r\nlines --XyZ inside\r\n--XyZX still inside"}}},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"XyZ\"",
       kMultipartBody,
       {{"title", "Desk lamp"}, {"note", "two\r\nlines --XyZ inside\r\n--XyZX still inside"}}},
      {"multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"a\"\n\n1\n--b\n"
       "Content-Disposition: form-data; name=\"empty\"\n\n\n--b--\n",
       {{"a", "1"}, {"empty", ""}}},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n"
       "--b\r\nContent-Disposition: form-data\r\n\r\n2\r\n"
       "--b\r\n\r\nno headers\r\n"
       "--b\r\nContent-Disposition: form-data; filename=\"x\"; name=\"f\"\r\n\r\nbytes\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"semi;colon\"\r\n\r\n3\r\n--b--",
       {{"semi;colon", "3"}}},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; filename*=UTF-8''x.txt; name=\"f\"\r\n\r\n1\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"say \\\"hi\\\"\"\r\n\r\n2\r\n--b--",
       {{"say \"hi\"", "2"}}},
      {"multipart/form-data; boundary=b",
       "not a line start--b\r\nContent-Disposition: form-data; name=\"ghost\"\r\n\r\nboo\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--",
       {{"a", "1"}}},
      {"multipart/form-data; boundary=b", "--b--\r\n", {}},
  };
  for (const auto& c : cases) {
    base::Result<http::QueryParams> got = http::ParseFormBody(c.content_type, c.body);
    ASSERT_TRUE(got.ok()) << c.content_type << ": " << got.error().detail();
    EXPECT_EQ(pairsOf(got.value()), c.want) << c.content_type << "\n" << c.body;
  }
}

// A body that can't be split is refused as a whole, unlike a single odd part, which is skipped.
// The rows have an absent or empty boundary, no delimiter at a line start, no closing delimiter, a
// last delimiter without its two dashes, and headers that are cut off.
TEST(FormBody, MalformedMultipartIsAnError) {
  struct {
    const char* content_type;
    const char* body;
  } cases[] = {
      {"multipart/form-data", "--b\r\n\r\nx\r\n--b--"},
      {"multipart/form-data; boundary=", "--\r\n\r\nx\r\n----"},
      {"multipart/form-data; boundary=b", "no delimiter at all"},
      {"multipart/form-data; boundary=b", "text--b\r\n\r\nx\r\n"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(http::ParseFormBody(c.content_type, c.body).ok()) << c.content_type << "\n"
                                                                   << c.body;
  }
}

// ---- gzip request bodies ----

TEST(GunzipBody, Decodes) {
  const std::string text = repetitiveText(100000);
  const std::string noise = noisyBytes(5000);
  struct {
    const char* label;
    std::string gz;
    // The largest decoded size accepted, itself included: empty content passes with 0, and the
    // large text with exactly its own size.
    size_t max_bytes;
    std::string want;
  } cases[] = {
      {"short text", gzipWithZlib("{\"name\":\"lamp\"}"), 1024, "{\"name\":\"lamp\"}"},
      {"empty content", gzipWithZlib(""), 0, ""},
      {"large text", gzipWithZlib(text), text.size(), text},
      {"noise", gzipWithZlib(noise), 1 << 20, noise},
      {"two members", gzipWithZlib("first,") + gzipWithZlib("second"), 100, "first,second"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = http::GunzipBody(c.gz, c.max_bytes);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().detail();
    EXPECT_EQ(got.value(), c.want) << c.label;
  }
}

TEST(GunzipBody, RefusesCorruptData) {
  const std::string good = gzipWithZlib(repetitiveText(2000));
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  std::string bad_crc = good;
  // A gzip stream ends with four bytes of CRC and four of length, so the sixth byte from the end
  // lies in the CRC, and the compressed data before it stays intact.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  struct {
    const char* label;
    std::string gz;
  } cases[] = {
      {"empty", ""},
      {"not gzip", "{\"name\":\"lamp\"}"},
      {"zlib instead of gzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)},
      {"flipped byte", flipped},
      {"wrong checksum", bad_crc},
      {"cut short", good.substr(0, good.size() - 4)},
      {"header only", good.substr(0, 10)},
      {"trailing garbage", good + "garbage"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = http::GunzipBody(c.gz, 1 << 20);
    ASSERT_FALSE(got.ok()) << c.label;
    // Corruption must not be reported as excess size, so that a caller can tell the two apart. The
    // intact text has 2000 bytes, far below the limit of 1 MiB.
    EXPECT_FALSE(http::IsBodyTooLarge(got.error())) << c.label << ": " << got.error().detail();
  }
}

TEST(GunzipBody, StopsAtTheLimit) {
  const std::string bomb = gzipWithZlib(std::string(16u << 20, '\0'));  // 16 MiB of zeros
  // The compressed input is far below the 1 MiB limit of its row, so a refusal for size can only
  // come from the output.
  ASSERT_LT(bomb.size(), 100000u);
  const std::string exact = gzipWithZlib(repetitiveText(50000));
  struct {
    const char* label;
    const std::string& gz;
    size_t max_bytes;
    bool too_large;
  } cases[] = {
      {"bomb", bomb, 1 << 20, true},
      {"one byte over", exact, 49999, true},
      {"exactly at the limit", exact, 50000, false},
      {"zero limit", exact, 0, true},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = http::GunzipBody(c.gz, c.max_bytes);
    EXPECT_EQ(!got.ok() && http::IsBodyTooLarge(got.error()), c.too_large) << c.label;
    // The comparison above also holds when an unrelated error occurs, so the accepted row needs a
    // check of its own.
    if (!c.too_large) {
      EXPECT_TRUE(got.ok()) << c.label;
    }
  }
  EXPECT_FALSE(http::IsBodyTooLarge(base::Error()));
  EXPECT_FALSE(http::IsBodyTooLarge(base::Error("something else")));
}

// ---- Accept-Encoding ----

TEST(EncodingChoice, FromAcceptEncoding) {
  using http::Encoding;
  // The highest q wins, and a tie goes to gzip whatever the order in the header. A coding with q=0
  // is ruled out, and a star stands for those not named: in deflate;q=0.4, *;q=0.5 gzip gets 0.5
  // and wins. An entry with an invalid q, such as 1.5, abc or one with four decimals, is not used.
  // When gzip is named twice, the later q=1 doesn't lift it, so 0.2 loses to deflate at 0.5. If
  // nothing usable is left, the result is identity.
  struct {
    const char* header;
    Encoding want;
  } cases[] = {
      {"gzip", Encoding::kGzip},
      {"deflate", Encoding::kDeflate},
      {"gzip, deflate", Encoding::kGzip},
      {"deflate, gzip", Encoding::kGzip},
      {"gzip;q=0.5, deflate", Encoding::kDeflate},
      {"gzip;q=0.500, deflate;q=0.5", Encoding::kGzip},
      {"deflate;q=0, gzip;q=0", Encoding::kIdentity},
      {"gzip;q=0", Encoding::kIdentity},
      {"gzip;q=0.001", Encoding::kGzip},
      {"br", Encoding::kIdentity},
      {"identity", Encoding::kIdentity},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", Encoding::kGzip},
      {"*", Encoding::kGzip},
      {"*;q=0", Encoding::kIdentity},
      {"gzip;q=0, *", Encoding::kDeflate},
      {"deflate;q=0.8, *;q=0.5", Encoding::kDeflate},
      {"deflate;q=0.4, *;q=0.5", Encoding::kGzip},
      {"", Encoding::kIdentity},
      {" , ,", Encoding::kIdentity},
      {"GZIP", Encoding::kGzip},
      {"Deflate", Encoding::kDeflate},
      {"x-gzip", Encoding::kGzip},
      {" gzip ; Q = 0.3 , deflate;q=0.2", Encoding::kGzip},
      {"gzip;q=1.5, deflate", Encoding::kDeflate},
      {"gzip;q=abc", Encoding::kIdentity},
      {"gzip;q=", Encoding::kIdentity},
      {"deflate;q=0.0001", Encoding::kIdentity},
      {"gzip;level=1", Encoding::kGzip},
      {"gzip;q=0.2, gzip;q=1, deflate;q=0.5", Encoding::kDeflate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::ChooseEncoding(c.header), c.want) << '"' << c.header << '"';
  }
}

TEST(EncodingChoice, Names) {
  EXPECT_EQ(http::EncodingName(http::Encoding::kGzip), "gzip");
  EXPECT_EQ(http::EncodingName(http::Encoding::kDeflate), "deflate");
  EXPECT_EQ(http::EncodingName(http::Encoding::kIdentity), "");
}

// ---- reply compression ----

TEST(Compress, RoundTripsThroughZlib) {
  using http::Encoding;
  // The sizes run from nothing to far beyond the 4096-byte chunk of inflateWithZlib, with data
  // that packs well and data that hardly does.
  const std::string bodies[] = {"", "{\"success\":true}", repetitiveText(200000),
                                noisyBytes(70000)};
  // The second byte of a zlib stream changes with the level, so only its first is compared; the
  // two of gzip are fixed.
  struct {
    Encoding encoding;
    int window_bits;    // what zlib's inflate needs to read the stream
    std::string magic;  // how the stream begins
  } encodings[] = {
      {Encoding::kGzip, 31, "\x1f\x8b"},
      {Encoding::kDeflate, 15, "\x78"},
  };
  for (const auto& e : encodings) {
    for (int level : {0, 1, 6, 9}) {
      for (const std::string& body : bodies) {
        base::Result<std::string> packed = http::Compress(body, e.encoding, level);
        ASSERT_TRUE(packed.ok()) << packed.error().detail();
        const std::string& z = packed.value();
        EXPECT_TRUE(z.starts_with(e.magic)) << http::EncodingName(e.encoding) << " " << level;
        EXPECT_EQ(inflateWithZlib(z, e.window_bits), body)
            << http::EncodingName(e.encoding) << " level " << level << " size " << body.size();
        // GunzipBody refuses zlib streams, so only gzip is read back this way. The limit is the
        // exact body size, which is 0 for the empty body.
        if (e.encoding == Encoding::kGzip) {
          base::Result<std::string> back = http::GunzipBody(z, body.size());
          ASSERT_TRUE(back.ok()) << back.error().detail();
          EXPECT_EQ(back.value(), body);
        }
      }
    }
  }
}

// Compares the first use of a stream with a later one: history, level or checksum left over from
// an earlier body would change the output.
TEST(Compress, AStreamUsedBeforeGivesTheBytesOfAFreshOne) {
  const std::string body = repetitiveText(50000) + noisyBytes(3000);
  for (http::Encoding e : {http::Encoding::kGzip, http::Encoding::kDeflate}) {
    for (int level : {1, 6}) {
      // A thread of its own starts its streams afresh.
      std::string fresh;
      // The thread writes fresh by reference, so join() has to come before it is read.
      std::thread([&] { fresh = http::Compress(body, e, level).value(); }).join();
      // This thread's streams have compressed other bodies, at other levels.
      ASSERT_TRUE(http::Compress(noisyBytes(5000), e, 9).ok());
      ASSERT_TRUE(http::Compress(body, e, level).ok());
      // The last use before the comparison is a tiny body at the same level, so the stream is
      // taken over without a change of level in between.
      ASSERT_TRUE(http::Compress("x", e, level).ok());
      base::Result<std::string> reused = http::Compress(body, e, level);
      ASSERT_TRUE(reused.ok());
      EXPECT_EQ(reused.value(), fresh) << http::EncodingName(e) << " level " << level;
    }
  }
}

TEST(Compress, HonoursTheLevel) {
  const std::string text = repetitiveText(100000);
  for (http::Encoding e : {http::Encoding::kGzip, http::Encoding::kDeflate}) {
    base::Result<std::string> stored = http::Compress(text, e, 0);
    base::Result<std::string> best = http::Compress(text, e, 9);
    ASSERT_TRUE(stored.ok() && best.ok());
    EXPECT_GT(stored.value().size(), text.size());  // level 0 only wraps the bytes
    // The 100000 bytes must shrink to less than 5000.
    EXPECT_LT(best.value().size(), text.size() / 20);
  }
}

TEST(Compress, LevelsAndIdentity) {
  using http::Encoding;
  // Levels 0 to 9 are the valid range, and it is enforced for identity too, although nothing is
  // compressed there.
  struct {
    Encoding encoding;
    int level;
    bool ok;
  } cases[] = {
      {Encoding::kGzip, -1, false},     {Encoding::kGzip, 10, false},
      {Encoding::kDeflate, -1, false},  {Encoding::kDeflate, 10, false},
      {Encoding::kIdentity, 10, false}, {Encoding::kIdentity, 5, true},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = http::Compress("body", c.encoding, c.level);
    EXPECT_EQ(got.ok(), c.ok) << http::EncodingName(c.encoding) << " " << c.level;
    // Only the identity row is expected to succeed, and it must hand the body back unchanged.
    if (got.ok()) {
      EXPECT_EQ(got.value(), "body");
    }
  }
}

}  // namespace

namespace {

// The head as Beast's own serializer writes it.
std::string beastHead(const http::Response& res) {
  http::Response copy = res;
  boost::beast::http::response_serializer<boost::beast::http::string_body> sr(copy);
  std::string out;
  // Makes the serializer give the header by itself. It has to be set before the first next(), or
  // body bytes could arrive in the same buffers.
  sr.split(true);
  boost::beast::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // next() only shows the buffers; the serializer moves on once they are consumed, so without
      // this the header would never be done.
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
    if (ec) ADD_FAILURE() << ec.message();
  }
  return out;
}

TEST(ReplyHead, SameBytesAsBeastsSerializer) {
  namespace bh = boost::beast::http;
  struct Case {
    const char* name;
    // Beast's form, major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    unsigned status;
    const char* reason;  // null: none set
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {"ok with fields in their order",
       11,
       200,
       nullptr,
       {{"Content-Type", "application/json; charset=utf-8"},
        {"Access-Control-Allow-Origin", "*"},
        {"X-Unknown-To-Beast", "a value"},
        {"Content-Length", "57"}}},
      {"HTTP/1.0, no fields", 10, 404, nullptr, {}},
      {"a reason of its own", 11, 201, "Made", {{"Content-Length", "0"}}},
      {"a status with no standard reason", 11, 299, nullptr, {{"Content-Length", "0"}}},
      {"an empty value", 11, 204, nullptr, {{"X-Empty", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res;
    res.version(c.version);
    res.result(c.status);
    // Left alone when null, so that the reason Beast derives from the status is what gets
    // compared.
    if (c.reason != nullptr) res.reason(c.reason);
    for (const auto& [name, value] : c.fields) res.insert(name, value);
    // Body bytes that leaked into the head would break the comparison.
    res.body() = "the body is not part of the head";
    // The head is appended, so text already in the buffer must survive.
    std::string head = "kept: ";
    http::AppendReplyHead(res, head);
    EXPECT_EQ(head, "kept: " + beastHead(res));
  }
  // Literal text pins the format without Beast's serializer as the judge. The version is left at
  // its default, HTTP/1.1.
  http::Response res;
  res.result(bh::status::created);
  res.set(bh::field::content_length, "2");
  std::string head;
  http::AppendReplyHead(res, head);
  EXPECT_EQ(head, "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n");

  // Fixed fields go first, as they stand, and are no field of the message.
  res.fixed_fields = "A: 1\r\nB: 2\r\n";
  // Needed because AppendReplyHead adds to what is there and would leave the first head in front.
  head.clear();
  http::AppendReplyHead(res, head);
  EXPECT_EQ(head, "HTTP/1.1 201 Created\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(res.find("A"), res.end());
}

}  // namespace
