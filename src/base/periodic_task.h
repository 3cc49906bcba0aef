#pragma once
// A background thread that runs one function at a fixed interval until it is stopped. The
// first run comes one interval after Start. Stopping wakes the thread at once, waits for a
// run in progress to finish, and joins the thread; the destructor stops it, so an owner that
// declares its PeriodicTask after the state the function touches (destroyed first) never
// has the function running on freed state.
//
// Start, Stop and the destructor are called by the owner's thread only, never concurrently
// with one another. The function runs on the task's own thread and takes whatever locks it
// needs itself.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/result.h"

namespace base {

class PeriodicTask {
 public:
  PeriodicTask() = default;
  ~PeriodicTask() { Stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread, which calls `run` every `interval` (between one millisecond and a
  // century; a value outside is moved to the nearer end). Does nothing when the task is
  // already running. The error says why the thread could not be started (the process's
  // limit on threads, say); the task is then not running.
  base::Error Start(std::chrono::steady_clock::duration interval, std::function<void()> run);

  // Asks the thread to end and joins it. Does nothing when the task is not running.
  void Stop();

  bool running() const { return thread_.joinable(); }

 private:
  std::mutex mu_;  // held only by the waits of the thread; the stop token wakes them
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: ends before the members it waits on
};

}  // namespace base
