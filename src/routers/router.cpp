#include "routers/router.h"

#include <chrono>
#include <exception>

#include "base/log.h"
#include "http/compression.h"
#include "http/error_page.h"
#include "http/form_body.h"
#include "http/session_cookie.h"
#include "routers/path_clean.h"

namespace routers {
namespace {

namespace bh = boost::beast::http;

constexpr std::string_view kServerName = "tablegate/1.0";

// Splits the request target into its decoded path and raw query. False when the path
// holds a "%" escape that is not two hex digits.
// Percent-decodes `path` into `out`; false for a malformed escape.
bool decodePath(std::string_view path, std::string& out) {
  out.clear();
  out.reserve(path.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    int hi = i + 1 < path.size() ? hex(path[i + 1]) : -1;
    int lo = i + 2 < path.size() ? hex(path[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool splitTarget(std::string_view target, http::Request& req) {
  size_t q = target.find('?');
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return decodePath(target.substr(0, q), req.path);
}

bool underPrefix(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return true;
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

void Router::Add(std::string_view pattern, HandlerOps ops) {
  targets_.push_back({std::move(ops), nullptr});
  table_.Add(pattern, {}, static_cast<int>(targets_.size() - 1));
}

void Router::Add(std::string_view pattern, Method method, Operation op) {
  targets_.push_back({{}, std::move(op)});
  Method methods[] = {method};
  table_.Add(pattern, methods, static_cast<int>(targets_.size() - 1));
}

void Router::AddFilter(std::string prefix, Filter filter) {
  filters_.emplace_back(std::move(prefix), std::move(filter));
}

void Router::TooLarge(const http::Message& msg, http::Response& res) const {
  if (settings_.dev) res.set(bh::field::server, kServerName);
  http::HtmlErrorPage(res, ParseMethod(msg.method_string()) ? 413 : 405);
}

bool Router::readBody(http::Request& req, http::Response& res) const {
  std::string& raw = req.msg.body();
  if (settings_.copy_body && req.Header(bh::field::content_encoding) == "gzip") {
    auto inflated = http::GunzipBody(raw, settings_.max_body);
    if (!inflated.ok() && http::IsBodyTooLarge(inflated.error())) {
      http::HtmlErrorPage(res, 413);
      return false;
    }
    // An undecodable gzip body reaches the operations as no body at all.
    raw = inflated.ok() ? std::move(inflated).value() : std::string();
  }
  auto form = http::ParseFormBody(req.Header(bh::field::content_type), raw);
  if (!form.ok()) {
    base::LogError("[HTTP] form body: %s", form.error());
    http::HtmlErrorPage(res, 500);
    return false;
  }
  req.form = std::move(form).value();
  // Multipart uploads are parsed into form fields only; their bytes are not handed on.
  bool multipart =
      req.Header(bh::field::content_type).find("multipart/form-data") != std::string_view::npos;
  if (settings_.copy_body && !multipart) req.body = std::move(raw);
  return true;
}

bool Router::NeedsNoOperation(const http::Message& msg) const {
  auto method = ParseMethod(msg.method_string());
  if (!method || *method == Method::kOptions) return true;
  std::string_view target = msg.target();
  std::string path;
  if (!decodePath(target.substr(0, target.find('?')), path)) return true;
  return !table_.Find(*method, CleanPath(path));
}

void Router::Handle(http::Request& req, http::Response& res) const {
  if (settings_.dev) res.set(bh::field::server, kServerName);
  auto method = ParseMethod(req.msg.method_string());
  if (!method) {
    http::HtmlErrorPage(res, 405);
    return;
  }
  if (!splitTarget(req.msg.target(), req)) {
    http::HtmlErrorPage(res, 400);
    return;
  }
  req.query = http::QueryParams::Parse(req.raw_query);
  if (*method != Method::kGet && *method != Method::kHead && !readBody(req, res)) return;

  // With sessions on, every request gets its client's session before the filters run. When
  // the store fails (logged by AttachSession) the request goes on without one: a bearer or
  // static token still passes the guard, and whatever needs the session answers 500.
  if (services_.sessions && !http::AttachSession(*services_.sessions, services_.session_cookie, req,
                                                 res, std::chrono::system_clock::now())) {
    req.session_failed = true;
  }

  req.route_path = CleanPath(req.path);
  const std::string& path = req.route_path;
  // One lookup serves the filters (the guard lets the login routes through) and dispatch.
  auto match = table_.Find(*method, path);
  if (match) req.route_pattern = match->pattern;
  for (const auto& [prefix, filter] : filters_) {
    if (underPrefix(path, prefix) && filter(req, res)) return;
  }

  if (!match) {
    http::HtmlErrorPage(res, 404);
    return;
  }
  Method chosen = *method;
  if (chosen == Method::kPost) {
    auto override = req.query.First("_method");
    if (!override) override = req.form.First("_method");
    if (override == "PUT") chosen = Method::kPut;
    if (override == "DELETE") chosen = Method::kDelete;
  }
  Context ctx{services_, req, res, match->params};
  int target = match->target;
  if (chosen != *method && match->explicit_methods) {
    // A route with a method list runs the operation it lists for the method chosen, if
    // any: the one registered for that method under the same pattern.
    auto listed = table_.TargetOf(chosen, match->pattern);
    if (!listed) {
      http::PlainMethodNotAllowed(res);
      return;
    }
    target = *listed;
  }
  run(targets_[static_cast<size_t>(target)], chosen, ctx);
}

void Router::run(const Target& target, Method method, Context& ctx) const {
  const Operation* op = &target.op;
  if (!target.op) {
    switch (method) {
      case Method::kGet:
        op = &target.ops.Get;
        break;
      case Method::kPost:
        op = &target.ops.Post;
        break;
      case Method::kPut:
        op = &target.ops.Put;
        break;
      case Method::kDelete:
        op = &target.ops.Delete;
        break;
      default:
        op = nullptr;
    }
  }
  if (op == nullptr || !*op) {
    http::PlainMethodNotAllowed(ctx.res);
    return;
  }
  try {
    (*op)(ctx);
  } catch (const std::exception& e) {
    failed(ctx, e.what());
  } catch (...) {
    failed(ctx, "unknown failure");
  }
}

void Router::failed(Context& ctx, std::string_view what) const {
  base::LogCritical("the request %s failed: %s", ctx.req.path, what);
  if (ctx.res.result_int() == 200) ctx.res.result(500);
  if (settings_.dev) {
    http::HtmlErrorPage(ctx.res, ctx.res.result_int());
    std::string& body = ctx.res.body();
    body.append("<pre>");
    for (char c : what) {
      switch (c) {
        case '<':
          body.append("&lt;");
          break;
        case '>':
          body.append("&gt;");
          break;
        case '&':
          body.append("&amp;");
          break;
        default:
          body.push_back(c);
      }
    }
    body.append("</pre>\n");
  } else {
    ctx.res.body().clear();
    ctx.res.erase(bh::field::content_type);
  }
}

}  // namespace routers
