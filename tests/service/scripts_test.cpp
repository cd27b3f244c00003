#include <gtest/gtest.h>

#include "service/scripts.hpp"

namespace orvantis::service {
namespace {

const std::string kWindowsExe = "C:\\Users\\O'Brien\\Tools\\orvantis.exe";
const std::string kConfig = "\\\\?\\D:\\dự án\\50% off\\orvantis.toml";

TEST(Scripts, PowerShellTaskScriptIsExact) {
  // The apostrophe in O'Brien is doubled because the path sits in a single-quoted PowerShell
  // string; the percent sign has no meaning there and stays single.
  EXPECT_EQ(render_powershell_script(kWindowsExe, kConfig),
            "# Orvantis Windows Scheduled Task Installer (không cần quyền Admin cho tài khoản hiện tại)\n"
            "$Action = New-ScheduledTaskAction -Execute 'C:\\Users\\O''Brien\\Tools\\orvantis.exe' "
            "-Argument 'up \"\\\\?\\D:\\dự án\\50% off\\orvantis.toml\"'\n"
            "$Trigger = New-ScheduledTaskTrigger -AtLogOn\n"
            "$Settings = New-ScheduledTaskSettingsSet -RestartCount 999 -RestartInterval (New-TimeSpan -Minutes 1) "
            "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries\n"
            "Register-ScheduledTask -TaskName \"Orvantis-Agent\" -Action $Action -Trigger $Trigger -Settings "
            "$Settings -Force\n"
            "Write-Host \"Đã cài đặt tác vụ nền Orvantis-Agent thành công.\"\n");
}

TEST(Scripts, PowerShellDropsDoubleQuotesFromTheProjectPathOnly) {
  // The project path stands between double quotes inside the argument, so a quote of its own would
  // end it early and is dropped. The executable stands in single quotes alone and keeps its one.
  const std::string text = render_powershell_script("a\"b.exe", "it's \"x\".toml");
  EXPECT_NE(text.find("-Execute 'a\"b.exe' -Argument 'up \"it''s x.toml\"'\n"), std::string::npos) << text;
}

TEST(Scripts, NssmScriptIsExact) {
  // Batch files expand percent signs, so 50% is written 50%%; the apostrophe needs nothing.
  EXPECT_EQ(render_nssm_script(kWindowsExe, kConfig),
            "@echo off\n"
            "REM Hoặc cài dưới dạng Windows Service bằng NSSM (yêu cầu Run as Administrator):\n"
            "nssm install Orvantis \"C:\\Users\\O'Brien\\Tools\\orvantis.exe\" up "
            "\"\\\\?\\D:\\dự án\\50%% off\\orvantis.toml\"\n"
            "nssm set Orvantis AppRestartDelay 3000\n"
            "nssm start Orvantis\n");
}

TEST(Scripts, SystemdUnitIsExact) {
  // In ExecStart a percent sign starts a specifier and must be doubled, while an apostrophe inside
  // double quotes is plain text.
  EXPECT_EQ(render_systemd_unit("/home/o'brien/bin/orvantis", "/home/o'brien/dự án/50% off/orvantis.toml"),
            "[Unit]\n"
            "Description=Dịch vụ nền Orvantis\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/home/o'brien/bin/orvantis\" up \"/home/o'brien/dự án/50%% off/orvantis.toml\"\n"
            "Restart=always\n"
            "RestartSec=60\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(Scripts, LaunchdPlistIsExact) {
  // Each argument has its own string element, so spaces need no quotes; of these characters the
  // ampersand alone has to be written as an XML entity.
  EXPECT_EQ(render_launchd_plist("/Applications/O'Brien Tools/orvantis", "/Users/u/50% off/a&b.toml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>orvantis</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/O'Brien Tools/orvantis</string>\n"
            "    <string>up</string>\n"
            "    <string>/Users/u/50% off/a&amp;b.toml</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <true/>\n"
            "  <key>ThrottleInterval</key>\n"
            "  <integer>60</integer>\n"
            "</dict>\n"
            "</plist>\n");
}

// The token itself never reaches a service's command line; its file does, escaped like the paths.
TEST(Scripts, TokenFileGoesBeforeTheSubcommand) {
  const std::string token_file = "/home/o'brien/.config/orvantis/50% token";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {render_systemd_unit("/bin/orvantis", "/p/orvantis.toml", token_file),
       "ExecStart=\"/bin/orvantis\" --token-file \"/home/o'brien/.config/orvantis/50%% token\" up "
       "\"/p/orvantis.toml\"\n"},
      {render_powershell_script(kWindowsExe, kConfig, "C:\\t\\it's \"x\""),
       "-Argument '--token-file \"C:\\t\\it''s x\" up \""},
      {render_nssm_script(kWindowsExe, kConfig, "C:\\t\\50% tok"),
       "orvantis.exe\" --token-file \"C:\\t\\50%% tok\" up \""},
      {render_launchd_plist("/bin/orvantis", "/p/a.toml", "/t/a&b"),
       "    <string>/bin/orvantis</string>\n    <string>--token-file</string>\n    <string>/t/a&amp;b</string>\n"
       "    <string>up</string>\n"},
  };
  for (const Case& c : cases) EXPECT_NE(c.text.find(c.expected), std::string::npos) << c.text;
}

TEST(Scripts, NoByteOrderMarkAndOnlyLineFeeds) {
  for (const std::string& text :
       {render_powershell_script(kWindowsExe, kConfig), render_nssm_script(kWindowsExe, kConfig),
        render_systemd_unit(kWindowsExe, kConfig), render_launchd_plist(kWindowsExe, kConfig)}) {
    // rfind with position 0 looks at the start alone, so this says that text does not begin with
    // the byte order mark.
    EXPECT_NE(text.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
}

}  // namespace
}  // namespace orvantis::service
