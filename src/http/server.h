#pragma once
// The HTTP/1.1 server: a few I/O threads accept connections and read and write messages;
// a pool of worker threads runs the request handler, so a handler that waits for the
// database never stalls another connection. Connections are kept alive between
// requests as the client asks.
//
// No request can end the process. A header field too long for the message container, or a
// header section over its limit, is answered 431 and its connection closed. Whatever a
// handler throws, or the preparation of its reply, is logged at critical level and
// answered 500 on that request's connection alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "http/request.h"

namespace http {

struct ServerOptions {
  std::string address;  // empty: every interface
  uint16_t port = 8080;
  std::chrono::seconds timeout{0};  // read and write time-out; 0: none
  uint64_t max_body = 67108864;     // longest request body kept, in bytes
  int io_threads = 2;
  int worker_threads = 8;  // at least one runs whatever is given
};

// Runs on a worker thread for every complete request and fills the reply.
using Handler = std::function<void(Request&, Response&)>;
// Fills the reply to a request whose body is longer than `max_body`; runs on an I/O
// thread, before anything else sees the request. The connection is closed afterwards.
using TooLargeHandler = std::function<void(const Message&, Response&)>;

// Listens and serves until `stop` is requested; the default token never is, and the server
// then runs until the process ends. Returns the system's error when the listening socket
// or the server's threads cannot be started, and no error once stopped. Replies still in
// progress when stopping are dropped with their connections.
base::Error Serve(const ServerOptions& options, Handler handler, TooLargeHandler too_large,
                  std::stop_token stop = {});

}  // namespace http
