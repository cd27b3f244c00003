/*
 * Builds the text of four service definitions by joining fixed text with escaped paths. Each one
 * runs the same command: the executable, an optional token file argument, `up`, then the config
 * path. Every format has its own quoting rules, so each renderer calls its own escape function,
 * and an escaped text must not be reused in another format.
 */
#include "service/scripts.hpp"

#include "service/text.hpp"

namespace orvantis::service {
namespace {

// The PowerShell argument text has double quotes inside a single-quoted string, and
// escape_powershell leaves double quotes alone. One inside a path would end the inner argument
// early, so it is dropped: `a"b` becomes `ab`.
std::string without_double_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

}  // namespace

std::string render_powershell_script(std::string_view executable, std::string_view config,
                                     std::string_view token_file) {
  std::string token_args;
  // The trailing space separates this argument from `up`; an empty token file leaves no gap.
  if (!token_file.empty())
    token_args = "--token-file \"" + escape_powershell(without_double_quotes(token_file)) + "\" ";
  return "# Orvantis Windows Scheduled Task Installer (không cần quyền Admin cho tài khoản hiện tại)\n"
         "$Action = New-ScheduledTaskAction -Execute '" +
         escape_powershell(executable) + "' -Argument '" + token_args + "up \"" +
         escape_powershell(without_double_quotes(config)) +
         "\"'\n"
         "$Trigger = New-ScheduledTaskTrigger -AtLogOn\n"
         "$Settings = New-ScheduledTaskSettingsSet -RestartCount 999 -RestartInterval (New-TimeSpan -Minutes 1) "
         "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries\n"
         "Register-ScheduledTask -TaskName \"Orvantis-Agent\" -Action $Action -Trigger $Trigger -Settings $Settings "
         "-Force\n"
         "Write-Host \"Đã cài đặt tác vụ nền Orvantis-Agent thành công.\"\n";
}

// Percent signs are doubled because a batch file reads `%%` as one: `50%.toml` is written as
// `50%%.toml`.
std::string render_nssm_script(std::string_view executable, std::string_view config, std::string_view token_file) {
  std::string token_args;
  if (!token_file.empty()) token_args = "--token-file \"" + escape_batch(token_file) + "\" ";
  return "@echo off\n"
         "REM Hoặc cài dưới dạng Windows Service bằng NSSM (yêu cầu Run as Administrator):\n"
         "nssm install Orvantis \"" +
         escape_batch(executable) + "\" " + token_args + "up \"" + escape_batch(config) +
         "\"\n"
         "nssm set Orvantis AppRestartDelay 3000\n"
         "nssm start Orvantis\n";
}

// The quotes keep a path with spaces as one word on the ExecStart line, and the escape covers the
// signs that still have a meaning inside them.
std::string render_systemd_unit(std::string_view executable, std::string_view config, std::string_view token_file) {
  std::string token_args;
  if (!token_file.empty()) token_args = "--token-file \"" + escape_systemd(token_file) + "\" ";
  return "[Unit]\n"
         "Description=Dịch vụ nền Orvantis\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"" +
         escape_systemd(executable) + "\" " + token_args + "up \"" + escape_systemd(config) +
         "\"\n"
         "Restart=always\n"
         "RestartSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// Each argument is an element of its own, so spaces need no quoting here. The token text brings
// its own indentation and line ends, so that leaving it out gives no blank line.
std::string render_launchd_plist(std::string_view executable, std::string_view config, std::string_view token_file) {
  std::string token_args;
  if (!token_file.empty())
    token_args = "    <string>--token-file</string>\n    <string>" + escape_xml(token_file) + "</string>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>orvantis</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         escape_xml(executable) + "</string>\n" + token_args +
         "    <string>up</string>\n"
         "    <string>" +
         escape_xml(config) +
         "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>KeepAlive</key>\n"
         "  <true/>\n"
         "  <key>ThrottleInterval</key>\n"
         "  <integer>60</integer>\n"
         "</dict>\n"
         "</plist>\n";
}

}  // namespace orvantis::service
