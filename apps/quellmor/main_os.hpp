#pragma once

// The launch as each operating system does it (main_posix.cpp, or
// main_windows.cpp and the service's files), for the portable entry point.

#include <cstddef>
#include <functional>

#include "quellmor/log.hpp"
#include "quellmor/process.hpp"
#include "quellmor/result.hpp"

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

// The agent's start and stop sequence, with the host of the process's mode;
// never returns.
using AgentEntry = void (*)(int argc, char** argv, ProcessHost& host);

// Runs `agent` the way the process was started: as a program of its own, or
// as a service of the platform's service manager (Windows), with the same
// command line either way, and the host for that mode. Returns the process's
// exit status only for roles that end without running the agent.
int launchAgent(int argc, char** argv, AgentEntry agent);

// The diagnostic log: standard error, or the service's log file.
Log& agentLog();

// Starts `task` on a detached thread that never takes a stop signal, nor does
// any thread it starts: signals then reach the main thread alone, and never
// interrupt a system call of the heartbeat cycle. Fails when the system
// refuses the thread.
Status startTaskWithoutStopSignals(std::function<void()> task, std::size_t stackBytes);

// From this call on, the interrupt and termination signals (or the console
// events or service controls that stand for them) no longer end the process;
// the first one is queued for waitForStopSignal and later ones are dropped.
void subscribeStopSignals();

// Blocks until the first stop signal after the subscription.
void waitForStopSignal();

}  // namespace quellmor
