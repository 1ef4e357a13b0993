#pragma once

// How the process is hosted: as a program of its own on a console or under a
// supervisor, or as a service of the platform's service manager. The entry
// point builds the host for its mode and hands it down; whatever ends the
// process, hands it over to a new copy or tells a service manager how the
// agent is doing goes through it, so no module decides that for itself.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/result.hpp"

namespace quellmor {

class ProcessHost {
public:
  virtual ~ProcessHost() = default;

  // The command line the process was started with, program name first, as it
  // was before the configuration step hid the secrets in it.
  virtual const std::vector<std::string>& arguments() const = 0;

  // Text for the operator before the log exists (the configuration step's
  // messages): standard error, or where a service writes instead.
  virtual void print(std::string_view text) = 0;

  // Starts the copy of the agent that a restart hands over to, `arguments`
  // program name first. A service hands it to its service manager instead.
  // Whoever tells a service manager which process is now the main one does it
  // here: the process ends right after, without reporting itself stopping.
  virtual Status startCopy(const std::string& program,
                           const std::vector<std::string>& arguments) = 0;

  // Ends the process with `status` at once; a service reports itself stopped
  // first. Returns only from a test double.
  virtual void end(int status) = 0;

  // The service manager's view of the agent: running once the configuration
  // and the log are in place (before the registration, which may take long:
  // a manager that waits for a start only so long); ready once the
  // registration has been tried, the heartbeat cycle runs on `heartbeatInterval`
  // with exchanges of at most `requestTimeout`, and stop signals are caught;
  // making progress after every heartbeat, however it ended (a watchdog's
  // ping); stopping once a stop has begun. By default nothing is told.
  virtual void reportRunning() {}
  virtual void reportReady(std::chrono::nanoseconds heartbeatInterval,
                           std::chrono::nanoseconds requestTimeout) {
    (void)heartbeatInterval;
    (void)requestTimeout;
  }
  virtual void reportProgress() {}
  virtual void reportStopping() {}
};

}  // namespace quellmor
