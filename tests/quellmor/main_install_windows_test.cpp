/*
 * Checks what installing the Windows service relies on: the recovery settings for the service
 * manager, the parsing of the install helper's command line, and the placing of the configuration
 * file. A command line goes through installHelperRequest to become an InstallHelperRequest, which
 * installConfiguration carries out, returning 0 on success. The file tests work in a scratch
 * directory and read the resulting access lists back as SDDL text.
 */
#include "quellmor/main_install_windows.hpp"

#include <gtest/gtest.h>

#include "quellmor/text_windows.hpp"
#include "scratch_directory.hpp"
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

TEST(RecoveryActionsTest, RestartThreeTimesAndCountNonCrashFailures) {
  const RecoveryActions recovery;
  const SERVICE_FAILURE_ACTIONSW& config = recovery.failureActions;
  EXPECT_EQ(config.dwResetPeriod, 86400u);
  EXPECT_EQ(config.lpRebootMsg, nullptr);
  EXPECT_EQ(config.lpCommand, nullptr);
  ASSERT_EQ(config.cActions, 3u);
  // The Windows structure holds a bare pointer into the RecoveryActions object, so that object has
  // to live as long as the structure is in use.
  ASSERT_EQ(config.lpsaActions, recovery.actions.data());
  // Delays are in milliseconds: two restarts after 5 seconds, then one after a minute. The reset
  // period above is in seconds, 86400 being one day without failure before the count starts again.
  const DWORD delays[] = {5000, 5000, 60000};
  for (DWORD i = 0; i < config.cActions; ++i) {
    EXPECT_EQ(config.lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(config.lpsaActions[i].Delay, delays[i]) << i;
  }
  // Without this flag the service manager acts only when the process ends without reporting
  // SERVICE_STOPPED. With it, a stop reported with an error code also leads to a restart.
  EXPECT_TRUE(recovery.nonCrashFailures.fFailureActionsOnNonCrashFailures);
}

TEST(InstallHelper, RecognisesOnlyItsOwnCommandLines) {
  const std::string role(kInstallHelperRole);
  const auto request =
      installHelperRequest({"q.exe", role, "quellmor", "C:\\ProgramData\\quellmor", "D:\\n.json"});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->serviceName, "quellmor");
  EXPECT_EQ(request->configDirectory, "C:\\ProgramData\\quellmor");
  EXPECT_EQ(request->configSource, "D:\\n.json");

  // The source is optional. Left out, it becomes an empty string, which installConfiguration takes
  // as a request to keep the file already there.
  const auto keep = installHelperRequest({"q.exe", role, "quellmor", "C:\\ProgramData\\quellmor"});
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->configSource, "");

  // Each list breaks one rule: the role has to be the second argument and match exactly, the
  // service name and directory have to be present and not empty, and nothing may follow the
  // source. Ordinary command lines of the program must be refused too, or they would start an
  // installation.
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
  // This function returns its error code directly. The descriptor it allocates has to be released
  // with LocalFree, which happens below on both outcomes of the conversion.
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

// Wine's ntdll exports wine_get_version and the one in Windows does not, so looking the symbol up
// tells them apart without calling it.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr char kNoAclsUnderWine[] =
    "Wine accepts an access list for a file but does not store it: it answers with one made "
    "from the Unix mode bits";

// SetUp writes a source file but does not create the target directory, so a test starts without
// one unless it makes it. scratch_ is declared before dir_ because members are initialised in that
// order and dir_ takes its path from it.
class InstallConfiguration : public ::testing::Test {
protected:
  void SetUp() override {
    source_ = dir_ / "node.json";
    std::ofstream(source_, std::ios::binary) << R"({"node_id": "n"})";
    target_ = dir_ / "ProgramData-quellmor";
  }
  std::string content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::ScratchDirectory scratch_{"install"};
  std::filesystem::path dir_ = scratch_.path();
  std::filesystem::path source_;
  std::filesystem::path target_;
};

// The copy is checked before the skip, so that part still runs under Wine. In the expected text SY
// is the system account, BA the administrators and FA full access; OICI on the directory passes
// the rule on to files and directories created in it later.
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

// The file is there beforehand with whatever access it inherited. Its content has to survive, yet
// its access list must be replaced just as for a fresh copy.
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
