#include "quellmor/restart_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/platform.hpp"
#include "quellmor/restart_os.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor {

// Windows nodes have no service script: a restart always starts a new copy.
const char* const kServiceScript = "";

namespace windows {
namespace {

bool needsQuotes(const std::wstring& argument) {
  return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

// Backslashes are literal except in front of a quote, where each pair stands
// for one backslash and a single one escapes the quote; so they are doubled
// exactly where a quote follows, the closing quote included.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!needsQuotes(argument)) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program name is read up to the next quote with no escapes at all; a
// Windows path cannot contain a quote, so quoting it whole is always right.
void appendProgramName(std::wstring& line, const std::wstring& program) {
  line += L'"';
  line += program;
  line += L'"';
}

// The standard handles to hand on, each once, leaving out missing ones.
std::vector<HANDLE> standardHandles() {
  std::vector<HANDLE> handles;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    if (std::find(handles.begin(), handles.end(), handle) != handles.end()) continue;
    handles.push_back(handle);
  }
  return handles;
}

// Limits inheritance to the standard handles, so that no socket or file the
// agent holds leaks into the new copy.
class InheritedHandles {
public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      list_ = list;
    }
  }
  ~InheritedHandles() {
    if (initialized_) {
      DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get()));
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // Null when the list could not be built; every inheritable handle then
  // goes along.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> storage_;
  bool initialized_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The agent's environment block without the variables named in `withheld`
// (names compared as Windows does, ignoring case), or nothing to inherit it
// whole.
std::optional<std::wstring> environmentWithout(const std::vector<std::string>& withheld) {
  if (withheld.empty()) return std::nullopt;
  std::vector<std::wstring> names;
  for (const std::string& name : withheld) names.push_back(wideFromUtf8(name));
  wchar_t* const block = GetEnvironmentStringsW();
  if (block == nullptr) return std::nullopt;
  std::wstring kept;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Names such as "=C:" begin with the separator.
    const std::wstring_view name = text.substr(0, text.find(L'=', 1));
    const bool dropped = std::any_of(names.begin(), names.end(), [&](const std::wstring& other) {
      return CompareStringOrdinal(name.data(), static_cast<int>(name.size()), other.data(),
                                  static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
    });
    if (!dropped) {
      kept.append(text);
      kept.push_back(L'\0');
    }
  }
  FreeEnvironmentStringsW(block);
  // The block ends with an empty entry; an empty block is two terminators.
  if (kept.empty()) kept.push_back(L'\0');
  kept.push_back(L'\0');
  return kept;
}

}  // namespace

std::wstring commandLineFor(const std::vector<std::string>& arguments) {
  std::wstring line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += L' ';
    const std::wstring wide = wideFromUtf8(arguments[i]);
    if (i == 0) {
      appendProgramName(line, wide);
    } else {
      appendQuoted(line, wide);
    }
  }
  return line;
}

}  // namespace windows

// Never reached: without a script path the restart takes the self-start path.
void startServiceScript() {}

Result<std::int64_t> startProcess(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& withheld) {
  const std::wstring wideProgram = windows::wideFromUtf8(program);
  std::wstring commandLine = windows::commandLineFor(arguments);

  std::vector<HANDLE> handles = windows::standardHandles();
  // Only inheritable handles can be handed on; the console or the files of
  // the agent's own start may not be.
  for (const HANDLE handle : handles) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  windows::InheritedHandles inherited(handles);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  DWORD flags = 0;
  if (inherited.list() != nullptr) {
    startup.lpAttributeList = inherited.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::optional<std::wstring> environment = windows::environmentWithout(withheld);
  if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION process{};
  // Environment and working directory are the agent's own (null means
  // inherited), so a relative configuration path resolves as before.
  if (!CreateProcessW(wideProgram.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                      environment ? environment->data() : nullptr, nullptr, &startup.StartupInfo,
                      &process)) {
    return failure(callFailed("CreateProcessW " + program, GetLastError()));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<std::int64_t>(process.dwProcessId);
}

}  // namespace quellmor
