#pragma once
// Time for tests of code that reads a clock: a steady clock that moves only when the test
// moves it, and a bounded wait for a background thread to do something.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace testing_support {

// Starts far from the clock's epoch, as a real steady clock does some time after boot; may be
// read from other threads while the test moves it.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    return kStart + std::chrono::nanoseconds(offset_ns_.load());
  }
  void Advance(std::chrono::nanoseconds by) { offset_ns_ += by.count(); }
  std::function<std::chrono::steady_clock::time_point()> Function() {
    return [this] { return Now(); };
  }

 private:
  static constexpr std::chrono::steady_clock::time_point kStart =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  std::atomic<int64_t> offset_ns_{0};
};

// Waits, at most `limit` of real time, for `done` to hold; returns whether it did.
template <class Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
