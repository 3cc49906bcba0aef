// The HTTP server in this process on a loopback port, with handlers that fail in ways the
// real routes should not: whatever escapes one request is answered 500 on its own
// connection, which stays usable, and the server keeps serving.

#include "http/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/error_page.h"
#include "http_client.h"

namespace {

using testing_support::HttpConnection;
using testing_support::HttpReply;

void handle(http::Request& req, http::Response& res) {
  std::string_view target(req.msg.target().data(), req.msg.target().size());
  res.set("X-Partial", "set before the failure");
  if (target == "/ok") {
    res.result(200);
    res.body() = "fine";
  } else if (target == "/throw") {
    throw std::runtime_error("the handler failed");
  } else if (target == "/throw-int") {
    throw 42;
  } else if (target == "/body-on-204") {
    res.result(204);  // a reply that cannot carry the body below
    res.body() = "x";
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
  InProcessServer(http::TooLargeHandler too_large, uint64_t max_body)
      : port_(testing_support::FreePort()) {
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = port_;
    options.max_body = max_body;
    options.io_threads = 2;
    options.worker_threads = 2;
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

  // Stops the server and answers what Serve returned.
  base::Error Stop() {
    watchdog_.request_stop();
    watchdog_.join();
    thread_.request_stop();
    thread_.join();
    return result_;
  }

 private:
  static constexpr std::chrono::seconds kLongest{120};

  unsigned short port_;
  bool ready_ = false;
  base::Error result_;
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

TEST(Server, StopEndsServing) {
  InProcessServer server(plainTooLarge, 1000);
  ASSERT_TRUE(server.Ready());
  HttpConnection open_before(server.port());
  ASSERT_EQ(open_before.Send("GET", "/ok").status, 200);
  EXPECT_FALSE(server.Stop());
  EXPECT_EQ(HttpConnection(server.port()).Send("GET", "/ok").status, 0);
  EXPECT_EQ(open_before.Send("GET", "/ok").status, 0);
}

}  // namespace
