#pragma once

#include <cstddef>

#include "quellmor/result.hpp"

namespace quellmor {

// Gives every thread started later without a stack size of its own (a
// library's, such as libcurl's resolver) a stack of `stackBytes` instead of
// the C library's default. Fails where the C library has no such setting;
// those threads then keep its default.
Status limitLibraryThreadStacks(std::size_t stackBytes);

}  // namespace quellmor
