#include "base/scheduling.h"

#include <sched.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace base {

namespace {

Error failed(const char* call) {
  const int error = errno;
  return Error(std::string(call) + ": " + std::generic_category().message(error));
}

}  // namespace

Error UseBatchScheduling() {
  const int policy = sched_getscheduler(0);
  if (policy < 0) return failed("sched_getscheduler");
  // Children that the process starts get the normal policy back when it was asked so.
  const int reset_on_fork = policy & SCHED_RESET_ON_FORK;
  if ((policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return {};
  const sched_param param{};  // priority 0, the only one of the policy
  if (sched_setscheduler(0, SCHED_BATCH | reset_on_fork, &param) != 0) {
    return failed("sched_setscheduler");
  }
  return {};
}

}  // namespace base
