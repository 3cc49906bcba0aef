#pragma once
// The Redis server that scripts/with-test-databases starts (its address and password come
// from the environment; a test that needs it is skipped when they are missing), and a port
// on loopback where nothing answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/redis_client.h"
#include "http/session_store.h"

namespace testing_support {

inline std::string RedisEnv(const char* key) {
  const char* v = std::getenv((std::string("TABLEGATE_TEST_REDIS_") + key).c_str());
  return v != nullptr ? v : "";
}

// "host:port,password" of the test server; empty when it is not configured.
inline std::string TestRedisConfig() {
  if (RedisEnv("HOST").empty()) return "";
  return RedisEnv("HOST") + ":" + RedisEnv("PORT") + "," + RedisEnv("PASSWORD");
}

#define SKIP_WITHOUT_REDIS()                                                                \
  do {                                                                                      \
    if (testing_support::TestRedisConfig().empty()) {                                       \
      GTEST_SKIP() << "the test Redis server is not configured (TABLEGATE_TEST_REDIS_HOST " \
                      "is unset); run the test under scripts/with-test-databases";          \
    }                                                                                       \
  } while (false)

inline http::RedisSettings TestRedisSettings() {
  auto parsed = http::ParseRedisSettings(TestRedisConfig());
  return parsed.ok() ? parsed.value() : http::RedisSettings{};
}

// A key prefix of its own for each test, so that tests sharing the server never see one
// another's keys.
inline std::string FreshPrefix(const std::string& what) {
  auto id = http::NewSessionId();
  return "tablegate-test:" + what + ":" + (id.ok() ? id.value() : std::string("x")) + ":";
}

// A loopback port bound but not listening: a connection to it is refused at once, for as
// long as the object lives.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    boost::system::error_code ec;
    socket_.open(boost::asio::ip::tcp::v4(), ec);
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0}, ec);
    port_ = socket_.local_endpoint(ec).port();
  }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  unsigned short port_ = 0;
};

}  // namespace testing_support
