/*
 * Turns a configured address into candidate endpoints, opens the acceptor on the first usable one
 * and then accepts connections one at a time. Each accept handler either serves or refuses its
 * connection and starts the next accept, or hands an error to a timer that does so later; one
 * Start thus leaves at most one accept or retry pending. The limit is checked against a counter
 * shared with the slots, which raise it when built and lower it when destroyed. Refusals gather in
 * a count that a second timer writes out.
 */
#include "http/listener.h"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/v6_only.hpp>

#include "base/log.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

base::Result<Endpoints> ListenEndpoints(const std::string& address, unsigned short port) {
  if (address.empty()) {
    return Endpoints{{asio::ip::address_v6::any(), port}, {asio::ip::address_v4::any(), port}};
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (!ec) return Endpoints{{ip, port}};

  asio::io_context io;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(address, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return base::Error("lookup " + address + ": " + ec.message());
  Endpoints endpoints;
  for (const auto& entry : found) {
    // A resolver may list one endpoint twice; keeping the first spares Listen a repeated attempt.
    if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end()) {
      endpoints.push_back(entry.endpoint());
    }
  }
  if (endpoints.empty()) return base::Error("lookup " + address + ": no such host");
  // Stable, so the resolver's order holds within each family: v6a, v4a, v6b, v4b becomes v4a, v4b,
  // v6a, v6b.
  std::stable_partition(endpoints.begin(), endpoints.end(),
                        [](const tcp::endpoint& e) { return e.address().is_v4(); });
  return endpoints;
}

namespace {

// The errors of an address that this machine cannot have: no IPv6, or an address of none of
// its interfaces.
bool addressUnavailable(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::address_family_not_supported || ec == errc::address_not_available ||
         ec == errc::protocol_not_supported;
}

}  // namespace

base::Error Listen(tcp::acceptor& acceptor, const Endpoints& endpoints) {
  // Remains the answer when `endpoints` is empty and the loop never runs.
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    boost::system::error_code ignored;
    // An acceptor left open by a failed bind or listen cannot be opened again, so each pass starts
    // from a closed one.
    acceptor.close(ignored);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      // Both options must be set before bind to affect it. A failure to set either is ignored, and
      // the endpoint is tried without it.
      if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ignored);
      acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
      acceptor.bind(endpoint, ec);
    }
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    // A port in use or not allowed is so on every address; taking the next one would serve
    // silently on fewer interfaces than asked.
    if (!addressUnavailable(ec)) break;
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return base::Error(ec.message());
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<std::atomic<size_t>> live) : live_(std::move(live)) {
  ++*live_;
}

// A default-built or moved-from slot holds no counter, so a connection is counted down once
// however often its slot is moved.
ConnectionSlot::~ConnectionSlot() {
  if (live_) --*live_;
}

AcceptLoop::AcceptLoop(asio::io_context& io, tcp::acceptor& acceptor, size_t max_connections,
                       std::shared_ptr<std::atomic<size_t>> live, Serve serve)
    : io_(io),
      acceptor_(acceptor),
      max_connections_(max_connections),
      serve_(std::move(serve)),
      live_(std::move(live)),
      retry_(acceptor.get_executor()),
      report_(acceptor.get_executor()) {}

void AcceptLoop::Start() {
  acceptNext();
}

void AcceptLoop::Stop() {
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  report_.cancel();
  // The cancelled timer will not report, so refusals gathered so far are written here.
  if (report_pending_) reportRefusals();
}

void AcceptLoop::acceptNext() {
  if (stopped_) return;  // a retry that was already due when the loop stopped
  acceptor_.async_accept(asio::make_strand(io_),
                         [this](boost::system::error_code ec, tcp::socket socket) {
                           // The acceptor was closed; a connection accepted just before
                           // closes with `socket`.
                           if (ec == asio::error::operation_aborted || stopped_) return;
                           if (ec) return failed(ec);
                           delay_ = std::chrono::milliseconds(0);
                           if (max_connections_ > 0 && live_->load() >= max_connections_) {
                             refuse(socket);
                           } else {
                             // Building the slot raises the count before `serve_` runs, so the
                             // next accept already sees this connection.
                             serve_(std::move(socket), ConnectionSlot(live_));
                           }
                           acceptNext();
                         });
}

// Retrying at once would fail again at once for as long as the cause lasts, each time with
// a log line.
void AcceptLoop::failed(const boost::system::error_code& ec) {
  // Successive failures wait 5, 10, 20 and so on up to 640 ms; the next doubling, 1280, is cut to
  // 1000.
  delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kLongestDelay);
  base::Log(base::LogLevel::kEmergency, "[HTTP] accept: %s; next attempt in %d ms", ec.message(),
            delay_.count());
  retry_.expires_after(delay_);
  retry_.async_wait([this](boost::system::error_code wait_ec) {
    if (wait_ec) return;
    acceptNext();
  });
}

void AcceptLoop::refuse(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
  ++refused_;
  // The pending report will include this refusal; restarting its timer would postpone it for as
  // long as refusals keep coming.
  if (report_pending_) return;
  report_pending_ = true;
  report_.expires_after(std::chrono::seconds(1));
  report_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    reportRefusals();
  });
}

void AcceptLoop::reportRefusals() {
  report_pending_ = false;
  base::LogWarning("[HTTP] %d connections refused in the last second: %d open, the most allowed",
                   refused_, max_connections_);
  refused_ = 0;
}

}  // namespace http
