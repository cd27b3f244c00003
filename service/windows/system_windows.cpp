// Path text and the running executable on Windows.
#include <windows.h>

#include <string>

#include "service/layout.hpp"
#include "service/text.hpp"

namespace orvantis::service {

// Unpaired surrogates become U+FFFD, as WideCharToMultiByte does without flags.
std::string display_text(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  // WideCharToMultiByte treats a length of zero as an error, so an empty path is answered first.
  if (wide.empty()) return {};
  // This call only measures. The length is passed explicitly, so the size counts no terminator and
  // the text needs no trimming.
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

std::optional<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n is
    // complete. Sizes double from 260 to 33280, the last try.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace orvantis::service
