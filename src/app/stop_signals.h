#pragma once
// SIGTERM and SIGINT while serving. The first asks the server to stop in order; a second,
// while it still stops, ends the process at once with status 128 plus the signal's number,
// as a shell reports a process that a signal ended. Before a StopSignals exists, and after
// it goes away, the signals keep their default action.
//
// The signals are waited for on a thread of the object's own, so nothing runs in a signal
// handler but the library's wake-up. Construct and destroy it on the main thread.

#include <atomic>
#include <csignal>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/result.h"

namespace app {

class StopSignals {
 public:
  // Starts waiting; a first signal requests a stop of `stop`.
  explicit StopSignals(std::stop_source stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Fails when the signals cannot be caught or the thread cannot start, as when the process
  // has no file descriptor left for the library's wake-up.
  base::Error Start();

  // The first signal received, 0 before any.
  int received() const { return received_.load(); }

 private:
  void await();

  std::stop_source stop_;
  // Made by Start(), since they take descriptors.
  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::signal_set> signals_;
  std::atomic<int> received_{0};
  std::thread thread_;
};

// "SIGTERM", "SIGINT", or "a signal" for another.
std::string_view SignalName(int signal);

}  // namespace app
