// How the Windows launch tells whether the service control manager started
// the agent: by the image name of its parent process.

#include "quellmor/main_windows.hpp"

#include <gtest/gtest.h>

namespace quellmor::windows {
namespace {

TEST(ServiceManagerDetection, RecognisesServicesExeOnly) {
  struct Case {
    const wchar_t* image;
    bool isManager;
  };
  for (const Case c :
       {Case{L"services.exe", true}, Case{L"SERVICES.EXE", true},
        Case{L"C:\\windows\\system32\\services.exe", true},
        Case{L"C:\\windows\\system32\\Services.Exe", true}, Case{L"services.exe.bak", false},
        Case{L"myservices.exe", false}, Case{L"C:\\services.exe\\cmd.exe", false},
        Case{L"explorer.exe", false}, Case{L"", false}}) {
    EXPECT_EQ(isServiceManagerImage(c.image), c.isManager);
  }
}

}  // namespace
}  // namespace quellmor::windows
