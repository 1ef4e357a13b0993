#pragma once

#include <string>

#include "quellmor/result.hpp"

namespace quellmor::windows {

// The full path of the running executable as the system spells it, however
// long it is.
Result<std::wstring> modulePath();

}  // namespace quellmor::windows
