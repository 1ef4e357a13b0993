#include <windows.h>

#include <string>

#include "quellmor/log_trace.hpp"
#include "quellmor/platform_windows.hpp"

namespace quellmor::logdetail {
namespace {

// Empty when the code page cannot represent every character.
std::string ansiFromWide(const std::wstring& wide) {
  BOOL lossy = FALSE;
  // A UTF-8 code page spells everything and refuses the lossiness query.
  BOOL* lossyQuery = GetACP() == CP_UTF8 ? nullptr : &lossy;
  const int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, lossyQuery);
  if (length <= 0 || lossy) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

}  // namespace

// libbacktrace opens the file with the C runtime, which reads names in the
// ANSI code page; a path that code page cannot spell is handed over in its
// short (8.3) form, which it can.
const char* backtraceExecutable() {
  static const std::string path = [] {
    const Result<std::wstring> module = windows::modulePath();
    if (!module) return std::string();
    const std::wstring& wide = *module;
    std::string ansi = ansiFromWide(wide);
    if (ansi.empty()) {
      std::wstring shortPath(wide.size() + 1, L'\0');
      const DWORD length =
          GetShortPathNameW(wide.c_str(), shortPath.data(), static_cast<DWORD>(shortPath.size()));
      if (length > 0 && length < shortPath.size()) {
        shortPath.resize(length);
        ansi = ansiFromWide(shortPath);
      }
    }
    return ansi;
  }();
  return path.empty() ? nullptr : path.c_str();
}

// The module the process was started from, as its PE headers describe it:
// addresses in its file are its preferred base (ImageBase) plus an offset.
ExecutableImage executableImage() {
  static const ExecutableImage image = [] {
    ExecutableImage found;
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    if (base == nullptr) return found;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    found.begin = reinterpret_cast<std::uintptr_t>(base);
    found.end = found.begin + headers->OptionalHeader.SizeOfImage;
    found.loadBias = found.begin - static_cast<std::uintptr_t>(headers->OptionalHeader.ImageBase);
    return found;
  }();
  return image;
}

// On Windows libbacktrace reads debug information into memory of its own
// rather than through mappings of the file: there are no pages to let go of.
void releaseDebugInformation() {}

}  // namespace quellmor::logdetail
