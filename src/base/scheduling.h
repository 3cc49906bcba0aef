#pragma once
// The scheduling policy of the process's threads. Under SCHED_BATCH, a thread that a
// client's request or a database's reply wakes does not take the processor from the task
// running at that moment (the client, the database server beside it, another request's
// thread): it runs once that task sleeps or its turn ends. The server's threads are woken
// for nearly every request, most often by a process on the same machine; each wake that
// preempts costs both sides a context switch.

#include "base/result.h"

namespace base {

// Moves the calling thread to SCHED_BATCH when it runs under the normal policy; threads it
// starts afterwards inherit it, so this is called before any other thread starts. A policy
// that whoever started the process chose (a real-time or idle one) is kept, and so is the
// reset-on-fork flag. Fails only when the system refuses the change, which then leaves
// everything as it was.
Error UseBatchScheduling();

}  // namespace base
