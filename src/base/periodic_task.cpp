#include "base/periodic_task.h"

#include <algorithm>
#include <exception>
#include <stop_token>
#include <string>
#include <utility>

namespace base {

base::Error PeriodicTask::Start(std::chrono::steady_clock::duration interval,
                                std::function<void()> run) {
  if (thread_.joinable()) return {};
  // Bounded above so that the wait's deadline, now plus the interval, cannot overflow.
  interval = std::clamp<std::chrono::steady_clock::duration>(interval, std::chrono::milliseconds(1),
                                                             std::chrono::hours(100LL * 365 * 24));
  try {
    thread_ = std::jthread([this, interval, run = std::move(run)](std::stop_token stop) {
      std::unique_lock lock(mu_);
      while (true) {
        // Nothing but the stop request wakes this wait, so it returns after one whole interval
        // or as soon as Stop asks; the predicate that never holds rides out spurious wake-ups.
        wake_.wait_for(lock, stop, interval, [] { return false; });
        if (stop.stop_requested()) return;
        lock.unlock();
        run();
        lock.lock();
      }
    });
  } catch (const std::exception& e) {
    return base::Error(std::string("start a background thread: ") + e.what());
  }
  return {};
}

void PeriodicTask::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace base
