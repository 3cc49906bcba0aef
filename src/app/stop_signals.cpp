/*
 * Turns SIGTERM and SIGINT into a stop request on a private thread: Start queues one wait and runs
 * the event loop, and the wait's handler queues the next one after the first signal.
 */
#include "app/stop_signals.h"

#include <cstdlib>

#include "base/log.h"

namespace app {

StopSignals::StopSignals(std::stop_source stop) : stop_(std::move(stop)) {}

StopSignals::~StopSignals() {
  if (io_) io_->stop();
  if (thread_.joinable()) thread_.join();
}

base::Error StopSignals::Start() {
  try {
    io_.emplace();
    signals_.emplace(*io_);
  } catch (const std::exception& e) {
    return base::Error(std::string("catch SIGTERM and SIGINT: ") + e.what());
  }
  boost::system::error_code ec;
  signals_->add(SIGTERM, ec);
  if (!ec) signals_->add(SIGINT, ec);
  if (ec) return base::Error("catch SIGTERM and SIGINT: " + ec.message());
  // Queued before the thread starts, because run() returns at once when it has no work.
  await();
  try {
    thread_ = std::thread([this] { io_->run(); });
  } catch (const std::exception& e) {
    return base::Error(std::string("start the signal thread: ") + e.what());
  }
  return {};
}

void StopSignals::await() {
  signals_->async_wait([this](const boost::system::error_code& ec, int signal) {
    // A cancelled wait also completes, with an error and no signal.
    if (ec) return;
    int first = 0;
    // Succeeds only while received_ is 0, so a second signal falls through to the exit.
    if (received_.compare_exchange_strong(first, signal)) {
      stop_.request_stop();
      return await();
    }
    base::LogWarning("[HTTP] %s received while stopping: ending at once", SignalName(signal));
    std::_Exit(128 + signal);
  });
}

std::string_view SignalName(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return "a signal";
}

}  // namespace app
