#pragma once

#include <cstdint>

// What the notification needs of the operating system besides sending; one
// implementation per operating system (notify_posix.cpp, notify_windows.cpp).
namespace quellmor::notify {

std::int64_t processId();

}  // namespace quellmor::notify
