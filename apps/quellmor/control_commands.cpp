#include "quellmor/control.hpp"

namespace quellmor {

// The command's data is never interpreted: no command takes an argument yet.
void processCommand(std::string_view type, std::string_view /*data*/, Log& log,
                    const RestartAction& restart) {
  log.info(events::kReceivedCommand, {textField("type", type)});
  if (type == "RESTART") {
    log.warn(events::kRestartCommand);
    restart();
  } else if (type == "UPDATE_CONFIG") {
    log.info(events::kConfigUpdateCommand);
  } else if (type == "UPDATE_PROXY_PASS") {
    log.info(events::kProxyPassUpdateCommand);
  } else {
    log.warn(events::kUnknownCommand, {textField("type", type)});
  }
}

}  // namespace quellmor
