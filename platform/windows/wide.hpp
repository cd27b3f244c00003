/*
 * Converts in two passes, one to measure and one to fill a string of exactly that size. Both
 * functions pass explicit lengths, so views need no terminator and none is counted in the result.
 */
#pragma once
// UTF-8 <-> UTF-16 for Win32 calls. Invalid input sequences become U+FFFD.

#include <windows.h>

#include <string>
#include <string_view>

namespace orvantis::platform {

inline std::wstring widen(std::string_view text) {
  // Zero length is an error to the Win32 call, so empty text is answered here.
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  // A failed measurement gives n = 0 and therefore an empty string, with no error reported.
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace orvantis::platform
