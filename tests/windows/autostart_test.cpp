// Start with Windows through reg.exe: the Run value is written with the running
// executable's path, read back, and removed, also when it is already absent.
// The test reads the registry directly to see what reg.exe wrote.
#include <gtest/gtest.h>

#include "tray/windows/autostart.hpp"

#include <windows.h>

namespace orvantis::tray {
namespace {

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> run_value() {
  wchar_t data[2048];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Orvantis", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

std::wstring own_path() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

TEST(WindowsAutostart, EnableWritesTheQuotedPathAndDisableRemovesIt) {
  ASSERT_TRUE(set_autostart(false));
  EXPECT_FALSE(autostart_enabled());
  EXPECT_FALSE(run_value());
  ASSERT_TRUE(set_autostart(false)) << "a missing value is already disabled";

  for (int round = 0; round < 2; ++round) {
    const Status enabled = set_autostart(true);
    ASSERT_TRUE(enabled) << enabled.error().message();
    EXPECT_TRUE(autostart_enabled());
    ASSERT_TRUE(run_value());
    EXPECT_EQ(*run_value(), L"\"" + own_path() + L"\" tray");
  }

  ASSERT_TRUE(set_autostart(false));
  EXPECT_FALSE(autostart_enabled());
  EXPECT_FALSE(run_value());
}

}  // namespace
}  // namespace orvantis::tray
