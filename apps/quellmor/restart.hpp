#pragma once

#include "quellmor/log.hpp"

namespace quellmor {

// Restarts the node service through its script, or starts a fresh copy of the
// agent with the same arguments; either way the process then ends with status
// 0. Returns only when the restart could not be started (logged).
void restartSelf(Log& log);

// The command line the agent was started with, program name first. Recorded by
// main before anything else runs; the self-restart hands it on unchanged.
void rememberArguments(int argc, char** argv);

}  // namespace quellmor
