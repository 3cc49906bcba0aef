#pragma once
// The HTTP/1.1 server: a few I/O threads accept connections and read and write messages;
// a pool of worker threads runs the request handler, so a handler that waits for the
// database never stalls another connection. While one of `own_threads` is free, a new
// connection takes it for its whole life instead and is served there alone, each request
// handled where it was read: no hand-off to a worker and back, and still no other
// connection behind a handler that waits. Connections are kept alive between requests as
// the client asks.
//
// No request can end the process, and no client can hold a connection for ever: a request's
// head must arrive within `read_header_timeout`, and a kept-alive connection that stays
// idle for `idle_timeout` is closed; `timeout`, when set, bounds on top of those the wait
// between requests, the whole reading of a request and the writing of its reply. Without
// it, a body or a reply may take as long as its client lets it. At most `max_connections` are open
// at once (see http/listener.h).
//
// A request that is not HTTP/1.x as the standard writes it is answered, with the HTML error
// page, and its connection closed: 400 for a malformed request or a body whose length is in
// doubt, 414 for a request line over the header section's limit, 431 for a header field too
// long for the message container or a header section over its limit, 413 for a body longer
// than `max_body`, 501 for a transfer coding other than chunked. A request that expects
// "100-continue" gets "100 Continue" once its head is accepted, or its refusal at once.
// Whatever a handler throws, or the preparation of its reply, is logged at critical level
// and answered 500 on that request's connection alone.
//
// Stopping is orderly: the listening socket closes at once, so new connections are refused;
// connections waiting for a request close; a request being read or handled runs to its end
// and its reply is written with "Connection: close". Once every connection has closed, or
// `shutdown_timeout` has passed, serving ends; connections still open then close without a
// reply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "http/request.h"

namespace http {

// Runs on a worker thread, or on a connection's own thread, for every complete request and
// fills the reply.
using Handler = std::function<void(Request&, Response&)>;

// Where HTTPS is served, and with which certificate.
struct TlsOptions {
  std::string address;              // as ServerOptions::address
  int port = 10443;                 // 1 to 65535
  std::string cert_file, key_file;  // PEM: the certificate chain, and its private key
};

// The operators' own port, for endpoints that only they should reach: plain HTTP, every
// request answered by `handler` on a worker thread of its own, so that it is answered even
// while the database or the clients keep every other worker waiting. It has its own limit
// of kAdminConnections open at once; the time-outs are the server's.
struct AdminOptions {
  std::string address = "127.0.0.1";  // as ServerOptions::address
  int port = 0;                       // 1 to 65535
  Handler handler;                    // called as a Handler, and so must not wait long
};

struct ServerOptions {
  bool plain = true;                  // serve plain HTTP on `address` and `port`
  std::string address;                // an IP address or a host name; empty: every interface
  int port = 8080;                    // 1 to 65535
  std::optional<TlsOptions> tls;      // also, or only, serve HTTPS
  std::optional<AdminOptions> admin;  // also serve the admin port
  std::chrono::seconds timeout{0};    // read and write time-out; 0: none
  std::chrono::seconds read_header_timeout{30};  // for a request's head; 0: none
  std::chrono::seconds idle_timeout{120};        // between requests on a connection; 0: none
  size_t max_connections = 10000;                // open at once; 0: no limit
  uint64_t max_body = 67108864;                  // longest request body kept, in bytes
  int io_threads = 2;
  int worker_threads = 8;                     // at least one and at most kMostWorkerThreads run
  int own_threads = 0;                        // at most kMostOwnThreads run
  std::chrono::seconds shutdown_timeout{10};  // for requests in flight once stopping
  // True for a request that the handler answers without waiting on anything slow, such as
  // the database. Such requests run on kQuickWorkerThreads of their own, so that they are
  // answered even while every other worker waits. Called on an I/O thread; empty: none is.
  std::function<bool(const Message&)> quick;
};

// How serving ended after a stop.
struct ServeEnd {
  std::chrono::milliseconds took{0};  // from the stop request to the end of serving
  size_t dropped = 0;                 // connections still open at the end, closed unanswered
  // Of those, the ones whose handler was still running. Their worker threads are left
  // running, with the handler and every state it holds: the caller must end the process
  // without destroying what a handler uses (std::_Exit), since no thread can be stopped
  // in the middle of its work.
  size_t abandoned = 0;
};

// The largest pool of worker threads the server starts, whatever it is asked for.
inline constexpr int kMostWorkerThreads = 256;
// The largest number of own threads the server starts: past it, a thread for every
// connection would cost more memory than the hand-offs it saves.
inline constexpr int kMostOwnThreads = 64;
// The worker threads for quick requests, beside the others.
inline constexpr int kQuickWorkerThreads = 2;
// The most connections open at once on the admin port, whatever the other ports hold.
inline constexpr size_t kAdminConnections = 16;

// Fills the reply to a request whose body is longer than `max_body`; runs on an I/O
// thread, before anything else sees the request. The connection is closed afterwards.
using TooLargeHandler = std::function<void(const Message&, Response&)>;

// Listens and serves until `stop` is requested; the default token never is, and the server
// then runs until the process ends. HTTPS speaks TLS 1.2 or later. Returns the error when
// neither HTTP nor HTTPS is on, the admin port has no handler, a port is out of range, an address
// does not resolve, the certificate or its key cannot be loaded, or a listening socket or the
// server's threads cannot be started; and how serving ended once stopped.
base::Result<ServeEnd> Serve(const ServerOptions& options, Handler handler,
                             TooLargeHandler too_large, std::stop_token stop = {});

}  // namespace http
