/*
 * Builds JSON error bodies and fills a response with a JSON body, compressed when the settings,
 * the request's method and its Accept-Encoding header allow. A failed compression is logged and
 * the body sent plain.
 */
#include "http/json_reply.h"

#include "base/json_writer.h"
#include "base/log.h"
#include "http/compression.h"

namespace http {

namespace bh = boost::beast::http;

std::string ErrorJson(std::string_view message, bool indent) {
  std::string body;
  base::JsonWriter w(body, indent);
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.Key("success");
  w.Bool(false);
  w.EndObject();
  return body;
}

void WriteJson(const ReplySettings& s, const Request& req, Response& res, unsigned status,
               std::string body) {
  res.result(status);
  res.set(bh::field::content_type, "application/json; charset=utf-8");
  // With the default minimum of 20, a body of 19 bytes goes out plain.
  if (s.gzip && body.size() >= s.min_length) {
    bool listed = false;
    for (const auto& m : s.methods) listed = listed || m == req.msg.method_string();
    Encoding e =
        listed ? ChooseEncoding(req.Header(bh::field::accept_encoding)) : Encoding::kIdentity;
    if (e != Encoding::kIdentity) {
      auto packed = Compress(body, e, s.level);
      if (packed.ok()) {
        // Set only after compression succeeded, so the fallback below never labels a plain body as
        // encoded.
        res.set(bh::field::content_encoding, EncodingName(e));
        res.body() = std::move(packed).value();
        return;
      }
      base::LogError("[HTTP] compress reply: %s", packed.error());
    }
  }
  res.body() = std::move(body);
}

}  // namespace http
