#include "http/json_reply.h"

#include <vector>

#include "app/config.h"
#include "base/log.h"
#include "base/text.h"
#include "http/compression.h"

namespace http {
namespace {

namespace bh = boost::beast::http;

struct ReplySettings {
  bool indent = false;
  bool gzip = false;
  size_t min_length = 20;
  int level = 1;
  std::vector<std::string> methods = {"GET"};
};

ReplySettings& settings() {
  static ReplySettings s;
  return s;
}

}  // namespace

void InitJsonReplies() {
  const app::Config& config = app::Settings();
  ReplySettings& s = settings();
  s.indent = config.RunMode().empty() ? false : config.RunMode() != "prod";
  s.gzip = config.Bool("EnableGzip").value_or(false);
  if (auto n = config.Int("gzipMinLength"); n && *n >= 0) s.min_length = static_cast<size_t>(*n);
  if (auto n = config.Int("gzipCompressLevel"); n && *n >= 0 && *n <= 9)
    s.level = static_cast<int>(*n);
  std::string methods = config.String("includedMethods");
  if (!methods.empty()) {
    s.methods.clear();
    for (auto m : base::Split(methods, ';')) s.methods.push_back(base::ToUpper(base::Trim(m)));
  }
}

bool IndentJson() {
  return settings().indent;
}

void WriteJson(const Request& req, Response& res, unsigned status, std::string body) {
  const ReplySettings& s = settings();
  res.result(status);
  res.set(bh::field::content_type, "application/json; charset=utf-8");
  if (s.gzip && body.size() >= s.min_length) {
    bool listed = false;
    for (const auto& m : s.methods) listed = listed || m == req.msg.method_string();
    Encoding e =
        listed ? ChooseEncoding(req.Header(bh::field::accept_encoding)) : Encoding::kIdentity;
    if (e != Encoding::kIdentity) {
      auto packed = Compress(body, e, s.level);
      if (packed.ok()) {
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
