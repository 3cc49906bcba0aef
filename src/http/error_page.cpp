/*
 * Turns a status number into a complete reply by overwriting the response the caller passes in.
 * The HTML page joins fixed markup with two texts looked up by status, while the plain 405 uses
 * neither lookup. Other headers already on the response stay.
 */
#include "http/error_page.h"

#include <boost/beast/http/status.hpp>

namespace http {
namespace {

// The listed phrases take precedence over Boost.Beast's table, which serves only the remaining
// codes.
std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  }
}

// A status without its own case gets the general sentence: 400 is headed "Bad Request" but
// explained by "The request could not be served."
std::string_view explanation(unsigned status) {
  switch (status) {
    case 404:
      return "The page you have requested has flown the coop.";
    case 405:
      return "The method is not allowed for the requested resource.";
    case 413:
      return "The request body is larger than this server accepts.";
    case 431:
      return "The request's header fields are larger than this server accepts.";
    case 500:
      return "The server met an unexpected condition that kept it from answering.";
    case 503:
      return "The server cannot handle the request right now; try again later.";
    default:
      return "The request could not be served.";
  }
}

}  // namespace

void HtmlErrorPage(Response& res, unsigned status) {
  namespace bh = boost::beast::http;
  std::string_view phrase = reasonPhrase(status);
  res.result(status);
  res.set(bh::field::content_type, "text/html; charset=utf-8");
  std::string& body = res.body();
  // The page is built by appending, so text left by an earlier reply would otherwise precede the
  // doctype.
  body.clear();
  body.append("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>");
  // Inserted without escaping, as is the explanation, so both lookups must return text that is
  // valid inside HTML.
  body.append(phrase);
  body.append("</title>\n</head>\n<body>\n<h1>");
  body.append(phrase);
  body.append("</h1>\n<p>");
  body.append(explanation(status));
  body.append("</p>\n<p><a href=\"/\">Back to the home page</a></p>\n</body>\n</html>\n");
}

void PlainMethodNotAllowed(Response& res) {
  namespace bh = boost::beast::http;
  res.result(bh::status::method_not_allowed);
  // A length set earlier would describe the body being replaced.
  res.erase(bh::field::content_length);
  res.set(bh::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "Method Not Allowed\n";
}

}  // namespace http
