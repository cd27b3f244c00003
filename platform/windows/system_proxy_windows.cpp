/*
 * Reads the current user's proxy settings from the registry and returns them only when a proxy is
 * switched on and has a server. Missing or unreadable values fall back to disabled or empty, so
 * the final check in read_system_proxy decides the outcome for all of them.
 */
#include "platform/system_proxy.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace orvantis::platform {
namespace {

constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Asks for the size first and then for the data. REG_EXPAND_SZ text is returned with its variables
// unexpanded.
std::optional<std::string> read_text(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  // Sizes are in bytes and may include the terminator: "ab" stored with one is 6 bytes, so 3
  // characters, of which the loop below drops the last.
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return narrow(value);
}

bool read_enabled(HKEY key) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
    return false;
  return type == REG_DWORD && value != 0;
}

}  // namespace

std::optional<SystemProxy> read_system_proxy() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  SystemProxy proxy;
  proxy.enabled = read_enabled(key);
  proxy.server = read_text(key, L"ProxyServer").value_or(std::string());
  proxy.bypass = read_text(key, L"ProxyOverride").value_or(std::string());
  RegCloseKey(key);
  // An empty bypass list is acceptable, but an enabled proxy without a server counts as none.
  if (!proxy.enabled || proxy.server.empty()) return std::nullopt;
  return proxy;
}

}  // namespace orvantis::platform
