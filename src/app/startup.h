#pragma once

namespace app {

// Reads the configuration, runs the start-up sequence and serves. Answers the process exit
// status: 2 for an unreadable configuration file, 1 for a failed start-up step.
int Main();

}  // namespace app
