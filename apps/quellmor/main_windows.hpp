#pragma once

// What the Windows launch shares between its console side (main_windows.cpp)
// and its service side (main_service_windows.cpp).

#include <string_view>

namespace quellmor::windows {

// Queues the one stop request that console events and the SCM's stop
// controls both fill; later ones are dropped.
void queueStopSignal();

// Whether a process image name (with or without its directory) is the SCM's.
bool isServiceManagerImage(std::wstring_view image);

}  // namespace quellmor::windows
