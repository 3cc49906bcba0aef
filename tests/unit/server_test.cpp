// The HTTP server in this process on a loopback port, with handlers that fail in ways the
// real routes should not: whatever escapes one request is answered 500 on its own
// connection, which stays usable, and the server keeps serving. Clients that send what no
// HTTP library would, or never finish, get a status or a closed connection, never a
// connection held for ever; a server out of file descriptors waits before it accepts again.

#include "http/server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/error_page.h"
#include "http_client.h"
#include "manual_clock.h"
#include "raw_connection.h"

namespace {

using testing_support::HttpConnection;
using testing_support::HttpReply;
using testing_support::RawConnection;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

// Requests for /smuggled that reached the handler.
std::atomic<int> smuggled{0};

// Holds requests for /gate in their handler until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  void Pass() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Closed again, with no request counted; only while no request waits at it.
  void Reset() {
    std::lock_guard lock(mu);
    entered = 0;
    open = false;
  }
};
Gate gate;

void handle(http::Request& req, http::Response& res) {
  std::string_view target(req.msg.target().data(), req.msg.target().size());
  target = target.substr(0, target.find('?'));
  res.set("X-Partial", "set before the failure");
  if (target == "/ok") {
    res.result(200);
    res.body() = "fine";
  } else if (target == "/echo") {
    res.result(200);
    res.body() = req.msg.body();
  } else if (target == "/gate") {
    gate.Pass();
    res.result(200);
    res.body() = "through";
  } else if (target == "/thread") {
    res.result(200);
    res.body() = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  } else if (target == "/smuggled") {
    ++smuggled;
    res.result(200);
    res.body() = "fine";
  } else if (target == "/throw") {
    throw std::runtime_error("the handler failed");
  } else if (target == "/throw-int") {
    throw 42;
  } else if (target == "/body-on-204") {
    res.result(204);  // a reply that cannot carry the body below
    res.body() = "x";
  } else if (target == "/big") {
    // More than the socket's buffers hold, in a pattern that shows a part lost or repeated.
    res.result(200);
    res.body().reserve(8 << 20);
    for (int i = 0; res.body().size() < (8 << 20); ++i) res.body() += std::to_string(i) + ',';
  } else if (target == "/depth") {
    // The request's body, and where on its thread's stack the handler runs.
    const char here = 0;
    res.result(200);
    res.body() = req.msg.body() + ":" + std::to_string(reinterpret_cast<uintptr_t>(&here));
  } else if (target == "/huge") {
    res.result(200);
    res.body().assign(64 << 20, 'h');
  } else if (target == "/long-header") {
    res.set("X-Long", std::string(70000, 'v'));
  } else if (target == "/status-1000") {
    res.result(1000u);
  } else {
    res.result(404);
  }
}

// A server on its own thread, stopped by Stop or when the object goes away. Should a test
// still run after kLongest, a watchdog stops the server, which closes every connection: the
// shared HttpConnection blocks without a bound, and so it fails instead of hanging.
class InProcessServer {
 public:
  InProcessServer(http::TooLargeHandler too_large, uint64_t max_body,
                  const std::function<void(http::ServerOptions&)>& adjust = {})
      : port_(testing_support::FreePort()) {
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = port_;
    options.max_body = max_body;
    options.io_threads = 2;
    options.worker_threads = 2;
    if (adjust) adjust(options);
    thread_ = std::jthread([this, options, too_large](std::stop_token stop) {
      result_ = http::Serve(options, handle, too_large, stop);
    });
    watchdog_ = std::jthread([this](std::stop_token cancelled) {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any().wait_for(lock, cancelled, kLongest, [] { return false; });
      if (!cancelled.stop_requested()) thread_.request_stop();
    });
    for (int i = 0; i < 200 && !ready_; ++i) {
      HttpConnection c(port_);
      ready_ = c.Send("GET", "/ok").status == 200;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  bool Ready() const { return ready_; }
  unsigned short port() const { return port_; }

  // Asks the server to stop, without waiting.
  void RequestStop() { thread_.request_stop(); }

  // Stops the server and answers what Serve returned.
  base::Error Stop() {
    watchdog_.request_stop();
    watchdog_.join();
    thread_.request_stop();
    thread_.join();
    return result_.ok() ? base::Error() : result_.error();
  }
  // How serving ended, once stopped.
  const http::ServeEnd& End() const { return result_.value(); }

 private:
  static constexpr std::chrono::seconds kLongest{120};

  unsigned short port_;
  bool ready_ = false;
  base::Result<http::ServeEnd> result_ = http::ServeEnd{};
  std::jthread thread_;
  std::jthread watchdog_;  // declared last: stopped and joined before the server
};

void plainTooLarge(const http::Message&, http::Response& res) {
  http::HtmlErrorPage(res, 413);
}

TEST(Server, AnythingThrownInARequestIs500OnThatConnectionAlone) {
  InProcessServer server(plainTooLarge, 1000);
  ASSERT_TRUE(server.Ready());
  struct {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/throw"},       {"GET", "/throw-int"},   {"POST", "/throw"},      {"HEAD", "/throw"},
      {"GET", "/body-on-204"}, {"GET", "/long-header"}, {"GET", "/status-1000"},
  };
  HttpConnection bystander(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpConnection conn(server.port());
    ASSERT_EQ(conn.Send("GET", "/ok").status, 200);
    HttpReply r = conn.Send(c.method, c.target, {}, std::string("body"));
    EXPECT_EQ(r.status, 500) << r.error;
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r.Header("x-partial"));  // nothing of the failed reply is kept
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_NE(r.body.find("<title>Internal Server Error</title>"), std::string::npos) << r.body;
    }
    // The same keep-alive connection, and one that was open all along, still serve.
    HttpReply after = conn.Send("GET", "/ok");
    EXPECT_EQ(after.status, 200) << after.error;
    EXPECT_EQ(after.body, "fine");
    EXPECT_EQ(bystander.Send("GET", "/ok").status, 200);
  }
  EXPECT_FALSE(server.Stop());
}

TEST(Server, ATooLargeHandlerThatThrowsClosesOnlyItsConnection) {
  InProcessServer server(
      [](const http::Message&, http::Response&) { throw std::runtime_error("no page"); }, 10);
  ASSERT_TRUE(server.Ready());
  HttpConnection bystander(server.port());
  ASSERT_EQ(bystander.Send("GET", "/ok").status, 200);

  HttpConnection refused(server.port());
  HttpReply r = refused.Send("POST", "/ok", {}, std::string(100, 'x'));
  EXPECT_EQ(r.status, 0);  // closed without a reply
  EXPECT_NE(r.error, "");

  EXPECT_EQ(bystander.Send("GET", "/ok").status, 200);
  EXPECT_EQ(HttpConnection(server.port()).Send("GET", "/ok").status, 200);
  EXPECT_FALSE(server.Stop());
}

// The server closed the connection: an end of stream, or a reset when it closed with
// bytes of ours unread. A read that ran out of time means the server still holds it.
bool closedByServer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Until the request in flight is answered, a stopping server refuses new connections and
// closes the idle ones; the request gets its reply, and then serving ends.
TEST(Server, StopAnswersTheRequestInFlightAndRefusesNewConnections) {
  gate.Reset();
  InProcessServer server(plainTooLarge, 1000);
  ASSERT_TRUE(server.Ready());
  RawConnection idle(server.port());
  ASSERT_EQ(idle.Get("/ok").status, 200);
  RawConnection busy(server.port());
  ASSERT_FALSE(busy.Write("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.AwaitEntered(1));

  server.RequestStop();
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = RawConnection(server.port()).error() == asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(idle.NextRead(), asio::error::eof);

  gate.Open();
  HttpReply reply = busy.Read();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "through");
  EXPECT_EQ(reply.Header("connection"), "close");
  EXPECT_FALSE(server.Stop());
  EXPECT_EQ(server.End().dropped, 0u);
  EXPECT_EQ(server.End().abandoned, 0u);
}

// Requests picked as quick have workers of their own: they are answered while every other
// worker waits, and ordinary requests wait their turn.
TEST(Server, QuickRequestsAreAnsweredWhileEveryOtherWorkerWaits) {
  gate.Reset();
  InProcessServer server(plainTooLarge, 1000, [](http::ServerOptions& o) {
    o.worker_threads = 1;
    o.quick = [](const http::Message& msg) { return msg.target() == "/ok?quick"; };
  });
  ASSERT_TRUE(server.Ready());  // its own probe is an ordinary /ok
  RawConnection held(server.port());
  ASSERT_FALSE(held.Write("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.AwaitEntered(1));

  RawConnection quick(server.port());
  EXPECT_EQ(quick.Get("/ok?quick").status, 200);
  RawConnection ordinary(server.port(), std::chrono::milliseconds(300));
  EXPECT_EQ(ordinary.Get("/ok").error,
            "read: " + asio::error::make_error_code(asio::error::timed_out).message());
  gate.Open();
  EXPECT_EQ(held.Read().status, 200);
  EXPECT_FALSE(server.Stop());
}

// The admin port answers with its own handler, on its own worker and within its own
// connection limit, while the one ordinary worker is held and the ordinary connections
// are all taken.
TEST(Server, TheAdminPortHasItsOwnHandlerWorkerAndConnections) {
  gate.Reset();
  const unsigned short admin_port = testing_support::FreePort();
  InProcessServer server(plainTooLarge, 1000, [admin_port](http::ServerOptions& o) {
    o.worker_threads = 1;
    o.max_connections = 2;
    http::AdminOptions admin;
    admin.port = admin_port;
    admin.handler = [](http::Request& req, http::Response& res) {
      res.result(200);
      res.body() = std::string("admin ").append(req.msg.target());
    };
    o.admin = std::move(admin);
  });
  ASSERT_TRUE(server.Ready());
  RawConnection held(server.port());
  ASSERT_FALSE(held.Write("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.AwaitEntered(1));
  RawConnection second(server.port());

  RawConnection scrape(admin_port);
  HttpReply reply = scrape.Get("/ok");
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "admin /ok");
  gate.Open();
  EXPECT_EQ(held.Read().status, 200);
  EXPECT_FALSE(server.Stop());
}

// While an own thread is free, a new connection takes it: each of its requests is handled
// there, neither it nor the worker waits for the other, and the thread passes to another
// connection once its holder has closed.
TEST(Server, AConnectionOnAThreadOfItsOwnIsServedThereAlone) {
  gate.Reset();
  InProcessServer server(plainTooLarge, 1000, [](http::ServerOptions& o) {
    o.worker_threads = 1;
    o.own_threads = 1;
  });
  ASSERT_TRUE(server.Ready());
  auto threadOf = [](RawConnection& c) {
    HttpReply reply = c.Get("/thread");
    EXPECT_EQ(reply.status, 200) << reply.error;
    return reply.body;
  };
  // Connections stay open, so that at most one of them holds the own thread; the server's
  // readiness probes give theirs back as they close. Every other request runs on the one
  // worker.
  std::vector<std::unique_ptr<RawConnection>> open;
  std::map<std::string, std::vector<RawConnection*>> by_thread;
  for (int i = 0; i < 500 && (by_thread.size() < 2 || open.size() < 3); ++i) {
    open.push_back(std::make_unique<RawConnection>(server.port()));
    by_thread[threadOf(*open.back())].push_back(open.back().get());
    if (by_thread.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(by_thread.size(), 2u);
  auto own = std::find_if(by_thread.begin(), by_thread.end(),
                          [](const auto& entry) { return entry.second.size() == 1; });
  ASSERT_NE(own, by_thread.end());
  const std::string own_thread = own->first;
  RawConnection& owner = *own->second.front();
  RawConnection& shared =
      *std::next(by_thread.begin(), own == by_thread.begin() ? 1 : 0)->second.front();
  EXPECT_EQ(threadOf(owner), own_thread);

  ASSERT_FALSE(shared.Write("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.AwaitEntered(1));
  EXPECT_EQ(threadOf(owner), own_thread);  // while the only worker waits
  ASSERT_FALSE(owner.Write("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.AwaitEntered(2));
  gate.Open();
  EXPECT_EQ(shared.Read().status, 200);
  EXPECT_EQ(owner.Read().status, 200);
  EXPECT_NE(threadOf(shared), own_thread);

  // Closed by the client; the server gives the thread back once it has seen the end.
  std::erase_if(open, [&](const auto& c) { return c.get() == &owner; });
  bool passed = false;
  for (int i = 0; i < 500 && !passed; ++i) {
    RawConnection next(server.port());
    passed = threadOf(next) == own_thread;
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(passed);
  EXPECT_FALSE(server.Stop());
}

// A client that never finishes its request does not hold the stop beyond its time.
TEST(Server, StopDropsWhatIsStillUnfinishedWhenItsTimeRunsOut) {
  InProcessServer server(plainTooLarge, 1000, [](http::ServerOptions& o) {
    o.shutdown_timeout = std::chrono::seconds(1);
  });
  ASSERT_TRUE(server.Ready());
  RawConnection partial(server.port());
  ASSERT_FALSE(partial.Write("GET /ok HTTP/1.1\r\nHost:"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // read by the server
  EXPECT_FALSE(server.Stop());
  EXPECT_EQ(server.End().dropped, 1u);
  EXPECT_EQ(server.End().abandoned, 0u);
  EXPECT_GE(server.End().took, std::chrono::seconds(1));
  EXPECT_TRUE(closedByServer(partial.NextRead()));
}

std::string withField(const std::string& fields) {
  return "GET /ok HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n";
}

std::string withTarget(const std::string& target) {
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\nHost: h\r\n\r\n");
  return request;
}

std::string post(const std::string& fields, const std::string& body) {
  return "POST /ok HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n" + body;
}

TEST(Server, MalformedRequestsAreAnsweredThenClosed) {
  InProcessServer server(plainTooLarge, 1000);
  ASSERT_TRUE(server.Ready());
  const std::string smuggle = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string nul(1, '\0');
  smuggled = 0;
  struct Case {
    std::string label;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"a request line of four words", "GET /ok HTTP/1.1 x\r\nHost: h\r\n\r\n", 400},
      {"HTTP/0.9", "GET /ok\r\n\r\n", 400},
      {"HTTP/2.0", "GET /ok HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"bare line feeds", "GET /ok HTTP/1.1\nHost: h\n\n", 400},
      {"a bare line feed after a field", "GET /ok HTTP/1.1\r\nHost: h\nX-A: v\r\n\r\n", 400},
      {"a bare carriage return in a field", withField("X-A: a\rb\r\n"), 400},
      {"DEL in a field value", withField("X-A: a\x7fz\r\n"), 400},
      {"a field line without a colon", withField("X-A v\r\n"), 400},
      {"a blank before the colon", withField("X-A : v\r\n"), 400},
      {"a negative Content-Length", post("Content-Length: -1\r\n", ""), 400},
      {"a Content-Length that is no number", post("Content-Length: abc\r\n", ""), 400},
      {"a Content-Length of 20 digits", post("Content-Length: 99999999999999999999\r\n", ""), 400},
      {"two different Content-Lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"),
       400},
      {"Content-Length, then chunked",
       post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"chunked, then Content-Length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n"), 400},
      {"a chunk size that is no number",
       post("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"), 400},
      {"NUL in the target", "GET /o" + nul + "k HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a control character in the target", "GET /o\x01k HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"NUL in a field value", withField("X-A: a" + nul + "b\r\n"), 400},
      {"a control character in a field value", withField("X-A: a\x01z\r\n"), 400},
      {"a control character in a field name", withField("X-\x01: v\r\n"), 400},
      {"a target of 2 MB", withTarget(std::string("/").append(2000000, 'a')), 414},
      // A body whose length is in doubt is not read, so it must not be taken for the next
      // request either.
      {"Transfer-Encoding gzip", post("Transfer-Encoding: gzip\r\n", smuggle), 400},
      {"Transfer-Encoding xchunked", post("Transfer-Encoding: xchunked\r\n", smuggle), 400},
      {"Transfer-Encoding chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n", smuggle),
       400},
      {"Transfer-Encoding chunked twice",
       post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + smuggle), 400},
      {"Content-Length with Transfer-Encoding gzip",
       post("Content-Length: 0\r\nTransfer-Encoding: gzip\r\n", smuggle), 400},
      {"chunked in an HTTP/1.0 request",
       "POST /ok HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggle, 400},
      {"Transfer-Encoding gzip, chunked",
       post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + smuggle), 501},
      {"Transfer-Encoding gzip and chunked in two fields",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggle),
       501},
      // Well-formed neighbours of the cases above.
      {"chunked", post("Transfer-Encoding: Chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 200},
      {"two equal Content-Lengths", post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc"), 200},
      {"a target of 60000 bytes", withTarget(std::string("/ok?").append(60000, 'a')), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawConnection conn(server.port());
    ASSERT_FALSE(conn.Write(c.bytes));
    HttpReply r = conn.Read();
    ASSERT_EQ(r.status, c.status) << r.error;
    if (c.status >= 400) {
      EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
      EXPECT_TRUE(closedByServer(conn.NextRead()));
    }
  }
  EXPECT_EQ(smuggled, 0);
  EXPECT_FALSE(server.Stop());
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  InProcessServer server(plainTooLarge, 1000);
  ASSERT_TRUE(server.Ready());
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: ";

  RawConnection asks(server.port());
  ASSERT_FALSE(asks.Write(head + "4\r\n\r\n"));
  HttpReply go_on = asks.Read();
  EXPECT_EQ(go_on.status, 100) << go_on.error;
  ASSERT_FALSE(asks.Write("body"));
  HttpReply r = asks.Read();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(asks.Get("/ok").status, 200);  // the connection goes on

  RawConnection too_long(server.port());
  ASSERT_FALSE(too_long.Write(head + "1001\r\n\r\n"));
  r = too_long.Read();
  EXPECT_EQ(r.status, 413) << r.error;
  EXPECT_TRUE(closedByServer(too_long.NextRead()));

  // An HTTP/1.0 client cannot ask, and one with no body has nothing to wait for.
  struct {
    const char* label;
    std::string bytes;
  } direct[] = {
      {"HTTP/1.0", "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody"},
      {"no body", "GET /ok HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const auto& c : direct) {
    SCOPED_TRACE(c.label);
    RawConnection conn(server.port());
    ASSERT_FALSE(conn.Write(c.bytes));
    EXPECT_EQ(conn.Read().status, 200);
  }
  EXPECT_FALSE(server.Stop());
}

TEST(Server, ConnectionsThatNeverFinishAreClosed) {
  using namespace std::chrono_literals;
  struct {
    const char* label;
    std::chrono::seconds header, idle, timeout;
    bool full_request_first;  // a request answered before the connection goes quiet
    std::string sent;
  } cases[] = {
      {"nothing sent", 1s, 600s, 0s, false, ""},
      {"half a request line", 1s, 600s, 0s, false, "GET /ok HT"},
      {"a head without its end", 1s, 600s, 0s, false, "GET /ok HTTP/1.1\r\nHost: h\r\n"},
      {"idle after a reply", 600s, 1s, 0s, true, ""},
      {"a second head without its end", 1s, 600s, 0s, true, "GET /ok HTTP/1.1\r\n"},
      {"ServerTimeOut below the head's time", 600s, 600s, 1s, false, "GET /ok HTTP/1.1\r\n"},
      {"ServerTimeOut below the idle time", 600s, 600s, 1s, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    InProcessServer server(plainTooLarge, 1000, [&](http::ServerOptions& o) {
      o.read_header_timeout = c.header;
      o.idle_timeout = c.idle;
      o.timeout = c.timeout;
    });
    ASSERT_TRUE(server.Ready());
    RawConnection conn(server.port());
    if (c.full_request_first) {
      ASSERT_EQ(conn.Get("/ok").status, 200);
    }
    if (!c.sent.empty()) {
      ASSERT_FALSE(conn.Write(c.sent));
    }
    auto ec = conn.NextRead();
    EXPECT_TRUE(closedByServer(ec)) << ec.message();
  }

  // A head sent a byte at a time never gets more than its time in all.
  InProcessServer server(plainTooLarge, 1000,
                         [](http::ServerOptions& o) { o.read_header_timeout = 1s; });
  ASSERT_TRUE(server.Ready());
  RawConnection slow(server.port());
  const std::string head = withField(std::string("X-Slow: ").append(200, 's').append("\r\n"));
  bool closed = false;
  for (char byte : head) {
    if (slow.Write(std::string(1, byte))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed || closedByServer(slow.NextRead()));
  if (!closed) {
    EXPECT_EQ(slow.Read().status, 0);  // no reply came for it
  }
}

TEST(Server, AKeptAliveConnectionHasItsIdleTimeBetweenRequests) {
  using namespace std::chrono_literals;
  InProcessServer server(plainTooLarge, 1000, [](http::ServerOptions& o) {
    o.read_header_timeout = 1s;
    o.idle_timeout = 600s;
  });
  ASSERT_TRUE(server.Ready());
  RawConnection conn(server.port());
  ASSERT_EQ(conn.Get("/ok").status, 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(conn.Get("/ok").status, 200);
}

// The time-outs bound the waits for the client, not the handler: a reply that takes longer
// than all of them is still sent, and the connection then serves its next request.
TEST(Server, AHandlerSlowerThanEveryTimeOutIsStillAnswered) {
  using namespace std::chrono_literals;
  gate.Reset();
  InProcessServer server(plainTooLarge, 1000, [](http::ServerOptions& o) {
    o.read_header_timeout = 1s;
    o.idle_timeout = 1s;
    o.timeout = 1s;
  });
  ASSERT_TRUE(server.Ready());
  RawConnection conn(server.port());
  ASSERT_FALSE(conn.Write("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.AwaitEntered(1));
  std::this_thread::sleep_for(1500ms);
  gate.Open();
  HttpReply reply = conn.Read();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "through");
  EXPECT_EQ(conn.Get("/ok").status, 200);
}

// A reply larger than the socket takes at once is written on as the client reads it, whole
// and in order, for a client that reads late as for one that reads at once; over a
// kept-alive connection the next request is then served as usual.
TEST(Server, AReplyLargerThanTheSocketTakesArrivesWhole) {
  using namespace std::chrono_literals;
  InProcessServer server(plainTooLarge, 1000);
  ASSERT_TRUE(server.Ready());
  std::string expected;
  for (int i = 0; expected.size() < (8 << 20); ++i) expected += std::to_string(i) + ',';
  RawConnection conn(server.port());
  for (auto late : {0ms, 300ms}) {
    SCOPED_TRACE(late.count());
    ASSERT_FALSE(conn.Write("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(late);
    HttpReply reply = conn.Read();
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_TRUE(reply.body == expected) << reply.body.size();
  }
  EXPECT_EQ(conn.Get("/ok").status, 200);

  // ServerTimeOut bounds the wait for a client that reads nothing of it; the reply is far
  // larger than what the socket buffers of both ends may take.
  InProcessServer bounded(plainTooLarge, 1000, [](http::ServerOptions& o) { o.timeout = 1s; });
  ASSERT_TRUE(bounded.Ready());
  RawConnection stalled(bounded.port());
  ASSERT_FALSE(stalled.Write("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(2500ms);
  HttpReply cut = stalled.Read();
  EXPECT_EQ(cut.status, 0) << cut.body.size();
}

// Requests sent all at once are answered in order, however many the server reads at once,
// each at the same depth of its thread's stack rather than a level deeper than the one
// before. The client reads while it still sends, so that no reply has to wait.
TEST(Server, ManyRequestsSentAtOnceAreAnsweredInOrder) {
  InProcessServer server(plainTooLarge, 1000, [](http::ServerOptions& o) { o.own_threads = 1; });
  ASSERT_TRUE(server.Ready());
  constexpr int kRequests = 20000;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    const std::string body = std::to_string(i);
    burst += "POST /depth HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body;
  }
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  boost::system::error_code sent;
  std::thread writer([&] { asio::write(socket, asio::buffer(burst), sent); });
  // Bounded by the server's watchdog, which closes the connection.
  beast::flat_buffer buffer;
  int answered = 0;
  uintptr_t deepest = UINTPTR_MAX, shallowest = 0;
  for (boost::system::error_code ec; answered < kRequests; ++answered) {
    bh::response<bh::string_body> reply;
    bh::read(socket, buffer, reply, ec);
    const std::string prefix = std::to_string(answered) + ":";
    if (ec || reply.result_int() != 200 || !reply.body().starts_with(prefix)) break;
    const uintptr_t at = std::stoull(reply.body().substr(prefix.size()));
    deepest = std::min(deepest, at);
    shallowest = std::max(shallowest, at);
  }
  writer.join();
  EXPECT_FALSE(sent) << sent.message();
  EXPECT_EQ(answered, kRequests);
  EXPECT_LT(shallowest - deepest, 64u << 10);
}

// Every descriptor this process may still open, taken as copies of `from` and held until the
// object goes; the limit on descriptors is lowered meanwhile, so that there are not many.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int from) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(from)) >= 0;) held_.push_back(fd);
    errno_ = errno;
  }
  ~DescriptorsTaken() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  int error() const { return errno_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  int errno_ = 0;
};

TEST(Server, AcceptingWithoutDescriptorsWaitsLongerAfterEachFailure) {
  using namespace std::chrono_literals;
  InProcessServer server(plainTooLarge, 1000);
  ASSERT_TRUE(server.Ready());
  asio::io_context io;
  asio::ip::tcp::socket waiting(io);
  waiting.open(asio::ip::tcp::v4());

  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  std::optional<DescriptorsTaken> taken(std::in_place, waiting.native_handle());
  ASSERT_EQ(taken->error(), EMFILE);
  boost::system::error_code ec;
  // The kernel completes the connection; the server cannot take it.
  (void)waiting.connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
  std::this_thread::sleep_for(1500ms);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  taken.reset();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(ec) << ec.message();

  std::regex failure(R"(\[HTTP\] accept: [^\n]*; next attempt in (\d+) ms)");
  std::vector<int> delays;
  for (std::sregex_iterator it(out.begin(), out.end(), failure), end; it != end; ++it) {
    delays.push_back(std::stoi((*it)[1].str()));
  }
  ASSERT_FALSE(delays.empty()) << out;
  // 5, 10, 20 ... 640 ms, then a second at a time.
  EXPECT_LE(delays.size(), 9 + static_cast<size_t>(seconds)) << out.substr(0, 2000);
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(delays[i], std::min(5 << i, 1000)) << i;
  }

  // The connection that waited is served once descriptors are free again.
  const std::string get = "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n";
  asio::write(waiting, asio::buffer(get), ec);
  ASSERT_FALSE(ec) << ec.message();
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(waiting, buffer, res, ec);  // bounded by the server's watchdog
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 200u);
}

}  // namespace
