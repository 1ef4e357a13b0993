#include "quellmor/main_service_windows.hpp"

#include <gtest/gtest.h>

#include "quellmor/main_threads.hpp"
#include "quellmor/text_windows.hpp"
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quellmor::windows {
namespace {

constexpr DWORD kStopControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

TEST(ServiceStart, PendingThenRunningWithTheStopControlsAccepted) {
  ServiceControls controls;
  const SERVICE_STATUS starting = controls.starting();
  EXPECT_EQ(starting.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(starting.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(starting.dwControlsAccepted, 0u) << "no stop while the start is pending";
  EXPECT_GT(starting.dwCheckPoint, 0u);
  EXPECT_EQ(starting.dwWaitHint, kStartWaitHint);

  const SERVICE_STATUS running = controls.running();
  EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(running.dwControlsAccepted, kStopControls);
  EXPECT_EQ(running.dwCheckPoint, 0u);
  EXPECT_EQ(running.dwWaitHint, 0u);
  EXPECT_EQ(running.dwWin32ExitCode, 0u);
}

// SHUTDOWN and PRESHUTDOWN cannot be delivered under Wine; all three stop
// requests must take the same path as STOP.
class StopControl : public ::testing::TestWithParam<DWORD> {};

TEST_P(StopControl, FirstQueuesTheShutdownAndLaterOnesOnlyReportProgress) {
  ServiceControls controls;
  controls.starting();
  controls.running();
  controls.subscribe();

  const ControlReply first = controls.onControl(GetParam());
  EXPECT_EQ(first.result, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(first.action, ControlAction::QueueStop);
  ASSERT_TRUE(first.report);
  EXPECT_EQ(first.report->dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(first.report->dwWaitHint, kStopWaitHint);
  EXPECT_GT(first.report->dwCheckPoint, 0u);

  for (const DWORD again : {GetParam(), DWORD{SERVICE_CONTROL_STOP}}) {
    const ControlReply later = controls.onControl(again);
    EXPECT_EQ(later.result, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(later.action, ControlAction::None) << "one stop request is queued, the rest dropped";
    ASSERT_TRUE(later.report);
    EXPECT_EQ(later.report->dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_GT(later.report->dwCheckPoint, first.report->dwCheckPoint);
  }

  const SERVICE_STATUS stopped = controls.stopped(0);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(stopped.dwControlsAccepted, 0u);
  EXPECT_EQ(controls.onControl(GetParam()).action, ControlAction::None) << "already stopped";
}

TEST_P(StopControl, BeforeTheSubscriptionEndsTheServiceAtOnce) {
  ServiceControls controls;
  controls.starting();
  controls.running();

  const ControlReply reply = controls.onControl(GetParam());
  EXPECT_EQ(reply.action, ControlAction::EndNow);
  ASSERT_TRUE(reply.report);
  EXPECT_EQ(reply.report->dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(reply.report->dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(Controls, StopControl,
                         ::testing::Values(DWORD{SERVICE_CONTROL_STOP},
                                           DWORD{SERVICE_CONTROL_SHUTDOWN},
                                           DWORD{SERVICE_CONTROL_PRESHUTDOWN}),
                         [](const auto& info) {
                           switch (info.param) {
                             case SERVICE_CONTROL_STOP:
                               return std::string("Stop");
                             case SERVICE_CONTROL_SHUTDOWN:
                               return std::string("Shutdown");
                             default:
                               return std::string("Preshutdown");
                           }
                         });

TEST(ServiceControlsOther, InterrogateIsAnsweredAndTheRestRefused) {
  ServiceControls controls;
  controls.starting();
  controls.running();
  controls.subscribe();
  const ControlReply interrogate = controls.onControl(SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(interrogate.result, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(interrogate.action, ControlAction::None);
  for (const DWORD control : {DWORD{SERVICE_CONTROL_PAUSE}, DWORD{SERVICE_CONTROL_PARAMCHANGE},
                              DWORD{SERVICE_CONTROL_SESSIONCHANGE}, DWORD{200}}) {
    const ControlReply reply = controls.onControl(control);
    EXPECT_EQ(reply.result, static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)) << control;
    EXPECT_EQ(reply.action, ControlAction::None) << control;
    EXPECT_FALSE(reply.report) << control;
  }
}

TEST(ServiceStop, ExitStatusesBecomeServiceSpecificCodes) {
  struct Case {
    int status;
    DWORD win32;
    DWORD specific;
  };
  for (const Case c : {Case{0, NO_ERROR, 0}, Case{1, ERROR_SERVICE_SPECIFIC_ERROR, 1},
                       Case{2, ERROR_SERVICE_SPECIFIC_ERROR, 2},
                       Case{kExitNoHeartbeatThread, ERROR_SERVICE_SPECIFIC_ERROR, 3}}) {
    ServiceControls controls;
    controls.starting();
    const SERVICE_STATUS stopped = controls.stopped(c.status);
    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << c.status;
    EXPECT_EQ(stopped.dwWin32ExitCode, c.win32) << c.status;
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, c.specific) << c.status;
    EXPECT_EQ(stopped.dwCheckPoint, 0u);
    EXPECT_EQ(stopped.dwWaitHint, 0u);
  }
}

TEST(RecoveryActionsTest, RestartThreeTimesAndCountNonCrashFailures) {
  const RecoveryActions recovery;
  const SERVICE_FAILURE_ACTIONSW& config = recovery.failureActions;
  EXPECT_EQ(config.dwResetPeriod, 86400u);
  EXPECT_EQ(config.lpRebootMsg, nullptr);
  EXPECT_EQ(config.lpCommand, nullptr);
  ASSERT_EQ(config.cActions, 3u);
  ASSERT_EQ(config.lpsaActions, recovery.actions.data());
  const DWORD delays[] = {5000, 5000, 60000};
  for (DWORD i = 0; i < config.cActions; ++i) {
    EXPECT_EQ(config.lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(config.lpsaActions[i].Delay, delays[i]) << i;
  }
  EXPECT_TRUE(recovery.nonCrashFailures.fFailureActionsOnNonCrashFailures);
}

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

TEST(InstallHelper, RecognisesOnlyItsOwnCommandLines) {
  const std::string role(kInstallHelperRole);
  const auto request =
      installHelperRequest({"q.exe", role, "quellmor", "C:\\ProgramData\\quellmor", "D:\\n.json"});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->serviceName, "quellmor");
  EXPECT_EQ(request->configDirectory, "C:\\ProgramData\\quellmor");
  EXPECT_EQ(request->configSource, "D:\\n.json");

  const auto keep = installHelperRequest({"q.exe", role, "quellmor", "C:\\ProgramData\\quellmor"});
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->configSource, "");

  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"q.exe"},
           {"q.exe", "-config", "C:\\ProgramData\\quellmor\\quellmor.json"},
           {"q.exe", role, "quellmor"},
           {"q.exe", role, "", "C:\\dir"},
           {"q.exe", role, "quellmor", ""},
           {"q.exe", role, "quellmor", "C:\\dir", "n.json", "extra"},
           {"q.exe", "-quellmor-install-helper", "quellmor", "C:\\dir"},
           {"q.exe", "quellmor", role, "C:\\dir"}}) {
    EXPECT_FALSE(installHelperRequest(arguments)) << arguments.size() << " " << arguments.back();
  }
}

// The access list as text, or the failure.
std::string daclOf(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "<unreadable>";
  }
  wchar_t* text = nullptr;
  std::string dacl = "<unconvertible>";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    dacl = utf8FromWide(text);
    LocalFree(text);
  }
  LocalFree(descriptor);
  return dacl;
}

bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr char kNoAclsUnderWine[] =
    "Wine accepts an access list for a file but does not store it: it answers with one made "
    "from the Unix mode bits";

class InstallConfiguration : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quellmor-install-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    source_ = dir_ / "node.json";
    std::ofstream(source_, std::ios::binary) << R"({"node_id": "n"})";
    target_ = dir_ / "ProgramData-quellmor";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
  std::filesystem::path source_;
  std::filesystem::path target_;
};

TEST_F(InstallConfiguration, CopiesTheFileAndLetsOnlySystemAndAdministratorsIn) {
  const InstallHelperRequest request{"quellmor", target_.string(), source_.string()};
  ASSERT_EQ(installConfiguration(request), 0);
  EXPECT_EQ(content(target_ / "quellmor.json"), R"({"node_id": "n"})");
  if (underWine()) GTEST_SKIP() << kNoAclsUnderWine;
  // Protected ("P"): nothing inherited from ProgramData, whose rules let
  // every user read.
  EXPECT_EQ(daclOf(target_), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(daclOf(target_ / "quellmor.json"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST_F(InstallConfiguration, WithoutASourceKeepsTheFileThere) {
  std::filesystem::create_directories(target_);
  std::ofstream(target_ / "quellmor.json", std::ios::binary) << "kept";
  ASSERT_EQ(installConfiguration({"quellmor", target_.string(), ""}), 0);
  EXPECT_EQ(content(target_ / "quellmor.json"), "kept");
  if (underWine()) GTEST_SKIP() << kNoAclsUnderWine;
  EXPECT_EQ(daclOf(target_ / "quellmor.json"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST_F(InstallConfiguration, AMissingSourceFails) {
  EXPECT_NE(installConfiguration({"quellmor", target_.string(), (dir_ / "none.json").string()}), 0);
  EXPECT_FALSE(std::filesystem::exists(target_ / "quellmor.json"));
}

}  // namespace
}  // namespace quellmor::windows
