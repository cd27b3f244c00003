#pragma once
// The files that register the program with a service manager. Inputs are the
// display texts of the executable and project file paths; escaping is done here.
// A token file, when given, is passed as `--token-file` (the token itself never is).

#include <string>
#include <string_view>

namespace orvantis::service {

// Windows Task Scheduler (PowerShell).
std::string render_powershell_script(std::string_view executable, std::string_view config,
                                     std::string_view token_file = {});
// Windows service through NSSM (batch).
std::string render_nssm_script(std::string_view executable, std::string_view config, std::string_view token_file = {});
// systemd user unit.
std::string render_systemd_unit(std::string_view executable, std::string_view config, std::string_view token_file = {});
// launchd agent property list.
std::string render_launchd_plist(std::string_view executable, std::string_view config,
                                 std::string_view token_file = {});

}  // namespace orvantis::service
