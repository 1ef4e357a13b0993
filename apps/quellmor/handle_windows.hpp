#pragma once

// Owners of the Windows handles that more than one module holds.

#include <windows.h>

#include "quellmor/handle.hpp"

namespace quellmor::windows {

inline void closeServiceHandle(SC_HANDLE handle) {
  CloseServiceHandle(handle);
}
// A handle of the service control manager or of one of its services.
using ServiceHandle = OwnedHandle<SC_HANDLE, nullptr, closeServiceHandle>;

}  // namespace quellmor::windows
