#pragma once

#include <functional>

namespace quellmor {

// Process-wide settings made before anything else runs: the standard streams
// are open (the null device stands in for a closed one), the process may not
// be dumped or inspected by others (it holds the node's secret), and a write
// to a closed pipe or socket (standard error under a supervisor that went
// away) fails as a value instead of ending the agent.
void prepareProcess();

// Replaces argc and argv by the command line in UTF-8 where main is handed it
// in another encoding (Windows' ANSI code page); leaves them alone elsewhere.
void useUtf8Arguments(int& argc, char**& argv);

// Starts `task` on a detached thread that never takes a stop signal, nor does
// any thread it starts: signals then reach the main thread alone, and never
// interrupt a system call of the heartbeat cycle.
void startTaskWithoutStopSignals(std::function<void()> task);

// From this call on, the interrupt and termination signals (or the console
// events that stand for them) no longer end the process; the first one is
// queued for waitForStopSignal and later ones are dropped.
void subscribeStopSignals();

// Blocks until the first stop signal after the subscription.
void waitForStopSignal();

}  // namespace quellmor
