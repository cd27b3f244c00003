/*
 * Queries, adds or deletes one per-user registry value by running reg.exe and judging its exit
 * code. Both functions share the key and value name, so the query sees what the setter wrote.
 */
#include "tray/windows/autostart.hpp"

#include "platform/text.hpp"
#include "tray/windows/process_windows.hpp"

namespace orvantis::tray {
namespace {

constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kValueName[] = "Orvantis";

}  // namespace

// A missing value and a failure to run reg.exe both read as off.
bool autostart_enabled() {
  auto run = run_captured({"reg.exe", "query", kRunKey, "/v", kValueName});
  return run && run->exit_code == 0;
}

Status set_autostart(bool enable) {
  if (enable) {
    auto exe = current_executable();
    if (!exe) return std::move(exe).error();
    // The quotes keep a path with spaces as one argument, as in "C:\My Apps\orvantis.exe" tray.
    const std::string data = "\"" + *exe + "\" tray";
    // /f overwrites an existing value without asking, so enabling twice works and refreshes the
    // path.
    auto run = run_captured({"reg.exe", "add", kRunKey, "/v", kValueName, "/t", "REG_SZ", "/d", data, "/f"});
    if (!run) return std::move(run).error();
    if (run->exit_code != 0) return Error("reg.exe add thất bại: " + text::utf8_lossy(run->err));
    return {};
  }
  auto run = run_captured({"reg.exe", "delete", kRunKey, "/v", kValueName, "/f"});
  if (!run) return std::move(run).error();
  if (run->exit_code == 0) return {};
  const std::string err = text::utf8_lossy(run->err);
  // Already absent is what disabling wants. Some reg.exe builds (Wine's) print
  // that error on standard output and leave standard error empty.
  const std::string said = err.empty() ? text::utf8_lossy(run->out) : err;
  if (text::ascii_lower(said).find("unable to find") != std::string::npos) return {};
  return Error("reg.exe delete thất bại: " + err);
}

}  // namespace orvantis::tray
