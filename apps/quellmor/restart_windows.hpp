#pragma once

#include <string>
#include <vector>

namespace quellmor::windows {

// The command line that hands `arguments` (program name first) to a new
// process unchanged: the C runtime and CommandLineToArgvW split it back into
// exactly these arguments, empty ones and those with blanks, quotes and
// backslashes included.
std::wstring commandLineFor(const std::vector<std::string>& arguments);

}  // namespace quellmor::windows
