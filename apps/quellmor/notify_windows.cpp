#include <windows.h>

#include "quellmor/notify.hpp"
#include "quellmor/notify_os.hpp"

// A Windows service reports to the service control manager instead
// (main_service_windows.cpp); NOTIFY_SOCKET is never set there.
namespace quellmor::notify {

std::int64_t processId() {
  return static_cast<std::int64_t>(::GetCurrentProcessId());
}

Status send(std::string_view, std::string_view) {
  return failure("notification socket: not on this platform");
}

}  // namespace quellmor::notify
