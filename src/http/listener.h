#pragma once
// The server's listening socket and its accept loop.
//
// The listening address is an IP address, a host name resolved once at start-up, or empty
// for every interface: IPv6 and IPv4 together where the machine has IPv6, IPv4 alone where
// it has not.
//
// The accept loop never spins. When accepting fails (most often for want of file
// descriptors) it waits before the next attempt, 5 ms after the first failure and twice as
// long after each further one, at most a second, and starts again from 5 ms after the next
// success; each failure is one level-0 line. A connection beyond the most allowed at once
// is closed as soon as it is accepted; these refusals are counted and written at most once
// a second.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/result.h"

namespace http {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// The endpoints to try, in order, for `address` and `port`: the address itself; for a host
// name, its IPv4 addresses before its IPv6 ones; for an empty address, the IPv6 wildcard
// (which takes IPv4 as well) and then the IPv4 wildcard. Fails when a host name does not
// resolve or resolves to nothing.
base::Result<Endpoints> ListenEndpoints(const std::string& address, unsigned short port);

// Opens `acceptor` on the first of `endpoints` that can be opened, bound and listened on,
// and answers no error. An endpoint that this machine does not have (no IPv6, or no such
// interface address) passes to the next one; any other failure, such as a port in use,
// ends the search. Answers the error of the last endpoint tried, with `acceptor` closed.
// An IPv6 endpoint takes IPv4 connections as well where the system allows it.
base::Error Listen(boost::asio::ip::tcp::acceptor& acceptor, const Endpoints& endpoints);

// Held by every served connection; the count of live connections goes down when the
// last copy goes away.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> live);
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) noexcept = default;
  ~ConnectionSlot();

 private:
  std::shared_ptr<std::atomic<size_t>> live_;
};

// Accepts connections on a listening acceptor and hands each to `serve`, on a strand of
// its own, with the slot that counts it. All of its work runs on the acceptor's executor,
// which must be a strand (or an io_context run by one thread). The object must outlive
// every handler it starts: destroy it only after the io_context stopped running.
class AcceptLoop {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket, ConnectionSlot)>;

  // `max_connections` 0: no limit. `live` counts the connections served, shared with other
  // loops of the same server.
  AcceptLoop(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
             size_t max_connections, std::shared_ptr<std::atomic<size_t>> live, Serve serve);

  void Start();

  // Closes the listening socket, so that connections are refused from now on, and cancels
  // the timers. Runs on the acceptor's executor, like all of the loop's work.
  void Stop();

  static constexpr std::chrono::milliseconds kFirstDelay{5};
  static constexpr std::chrono::milliseconds kLongestDelay{1000};

 private:
  void acceptNext();
  void failed(const boost::system::error_code& ec);
  void refuse(boost::asio::ip::tcp::socket& socket);
  void reportRefusals();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor& acceptor_;
  size_t max_connections_;
  Serve serve_;
  std::shared_ptr<std::atomic<size_t>> live_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds delay_{0};  // 0 while accepting succeeds
  boost::asio::steady_timer report_;
  bool report_pending_ = false;
  size_t refused_ = 0;  // since the last report
  bool stopped_ = false;
};

}  // namespace http
