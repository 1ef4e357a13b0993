#include "quellmor/main_install_windows.hpp"

#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdio>
#include <string>

#include "quellmor/handle_windows.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor::windows {
namespace {

// Full control for SYSTEM (the service's account) and Administrators, for the
// directory and everything created in it, and nothing inherited from
// ProgramData, whose rules let every user read: the file holds the node
// secret.
constexpr wchar_t kConfigDirectoryAcl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kConfigFileAcl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr wchar_t kConfigFileName[] = L"quellmor.json";

int fail(const std::string& what, DWORD code) {
  const std::string line = callFailed(what, code) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

DWORD protect(const std::wstring& path, const wchar_t* acl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(acl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return GetLastError();
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring name = path;
  const DWORD result = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return result;
}

}  // namespace

RecoveryActions::RecoveryActions()
    : actions{{{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}}},
      failureActions{},
      nonCrashFailures{TRUE} {
  failureActions.dwResetPeriod = 24 * 60 * 60;
  failureActions.cActions = static_cast<DWORD>(actions.size());
  failureActions.lpsaActions = actions.data();
}

std::optional<InstallHelperRequest> installHelperRequest(
    const std::vector<std::string>& arguments) {
  if (arguments.size() < 4 || arguments.size() > 5 || arguments[1] != kInstallHelperRole ||
      arguments[2].empty() || arguments[3].empty()) {
    return std::nullopt;
  }
  return InstallHelperRequest{arguments[2], arguments[3],
                              arguments.size() == 5 ? arguments[4] : std::string()};
}

int installConfiguration(const InstallHelperRequest& request) {
  const std::wstring directory = wideFromUtf8(request.configDirectory);
  if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail("create " + request.configDirectory, GetLastError());
  }
  if (const DWORD error = protect(directory, kConfigDirectoryAcl)) {
    return fail("protect " + request.configDirectory, error);
  }
  const std::wstring file = directory + L"\\" + kConfigFileName;
  if (!request.configSource.empty() &&
      !CopyFileW(wideFromUtf8(request.configSource).c_str(), file.c_str(), FALSE)) {
    return fail("copy " + request.configSource, GetLastError());
  }
  if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (const DWORD error = protect(file, kConfigFileAcl)) {
      return fail("protect " + utf8FromWide(file), error);
    }
  }
  return 0;
}

namespace {

// Wine's SCM accepts the actions and refuses the flag (error 124), which is
// tolerated.
bool setRecoveryActions(SC_HANDLE service) {
  RecoveryActions recovery;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &recovery.failureActions)) {
    return false;
  }
  // Without the flag a stop with a non-zero exit code (a configuration
  // error) is not a failure; systems that lack it still restart a crash.
  ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &recovery.nonCrashFailures);
  return true;
}

}  // namespace

int runInstallHelper(const InstallHelperRequest& request) {
  if (const int status = installConfiguration(request)) return status;
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return fail("open the service manager", GetLastError());
  // Restart actions need the right to start the service as well.
  const ServiceHandle service(OpenServiceW(manager.get(), wideFromUtf8(request.serviceName).c_str(),
                                           SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (service.get() == nullptr) return fail("open service " + request.serviceName, GetLastError());
  if (!setRecoveryActions(service.get())) {
    return fail("set the recovery actions of " + request.serviceName, GetLastError());
  }
  return 0;
}

}  // namespace quellmor::windows
