// The listening socket's addresses: host names resolved, and each endpoint tried in turn, so
// that a machine without IPv6 listens on IPv4 when the address is left empty.

#include "http/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "http_client.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint at(const char* address, unsigned short port) {
  return {asio::ip::make_address(address), port};
}

TEST(Listener, EndpointsOfAnAddress) {
  struct {
    const char* address;
    http::Endpoints expected;
  } cases[] = {
      {"", {at("::", 8080), at("0.0.0.0", 8080)}},
      {"127.0.0.1", {at("127.0.0.1", 8080)}},
      {"::1", {at("::1", 8080)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto found = http::ListenEndpoints(c.address, 8080);
    ASSERT_TRUE(found.ok()) << found.error().detail();
    EXPECT_EQ(found.value(), c.expected);
  }

  auto local = http::ListenEndpoints("localhost", 8080);
  ASSERT_TRUE(local.ok()) << local.error().detail();
  ASSERT_FALSE(local.value().empty());
  EXPECT_EQ(local.value().front(), at("127.0.0.1", 8080));  // IPv4 first
  for (const auto& e : local.value()) EXPECT_TRUE(e.address().is_loopback()) << e;
}

TEST(Listener, TakesTheFirstEndpointThatCanBeBound) {
  asio::io_context io;
  unsigned short port = testing_support::FreePort();
  // 192.0.2.1 belongs to no machine: binding it fails, as binding the IPv6 wildcard does
  // where there is no IPv6.
  http::Endpoints endpoints{at("192.0.2.1", port), at("127.0.0.1", port)};
  tcp::acceptor acceptor(io);
  EXPECT_FALSE(http::Listen(acceptor, endpoints));
  boost::system::error_code ec;
  EXPECT_EQ(acceptor.local_endpoint(ec), endpoints[1]);

  // A port in use stops the search: the next address would serve on fewer interfaces than
  // asked. The error is that of the last address tried.
  const std::string in_use = asio::error::make_error_code(asio::error::address_in_use).message();
  struct {
    const char* label;
    http::Endpoints endpoints;
  } refused[] = {
      {"an address this machine lacks, then one in use",
       {at("192.0.2.1", port), at("127.0.0.1", port)}},
      {"an address in use, then a free one", {at("127.0.0.1", port), at("127.0.0.2", port)}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    tcp::acceptor other(io);
    EXPECT_EQ(http::Listen(other, c.endpoints).detail(), in_use);
    EXPECT_FALSE(other.is_open());
  }
}

}  // namespace
