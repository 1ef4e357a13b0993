#include "quellmor/log_trace.hpp"

namespace quellmor::logdetail {

// On Windows libbacktrace reads debug information into memory of its own
// rather than through mappings of the file: there are no pages to let go of.
void releaseDebugInformation() {}

}  // namespace quellmor::logdetail
