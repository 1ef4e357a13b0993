#pragma once

#include <cstdint>

// What the notification needs of the platform besides sending.
namespace quellmor::notify {

std::int64_t processId();

}  // namespace quellmor::notify
