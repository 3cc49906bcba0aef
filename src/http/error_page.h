#pragma once
// The small HTML pages of the replies that the HTTP layer gives itself (unknown method,
// no route, body too large, header fields too large, session store failure, failure inside an
// operation or anywhere else in a request).

#include "http/request.h"

namespace http {

// Sets `status`, "Content-Type: text/html; charset=utf-8" and a page whose title and
// heading are the status's reason phrase, with a short explanation and a link to "/".
void HtmlErrorPage(Response& res, unsigned status);

// The plain-text 405 of a route that has no operation for the method.
void PlainMethodNotAllowed(Response& res);

}  // namespace http
