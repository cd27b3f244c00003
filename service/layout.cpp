/*
 * Maps a service manager to its folder, activation hint and rendered files. The build's platform
 * matters only to native_manager; the other two functions go by their argument and write nothing
 * to disk. Callers in plan.cpp treat the first file as the service itself, so the order of files
 * is part of the result.
 */
#include "service/layout.hpp"

#include "platform/known_folders.hpp"
#include "service/scripts.hpp"

namespace orvantis::service {

Manager native_manager() {
#if defined(_WIN32)
  return Manager::WindowsTask;
#elif defined(__APPLE__)
  return Manager::Launchd;
#else
  return Manager::SystemdUser;
#endif
}

std::filesystem::path default_folder(Manager manager) {
  switch (manager) {
    case Manager::WindowsTask: return platform::roaming_app_data_dir().value_or(".") / "orvantis" / "service";
    case Manager::SystemdUser: return platform::roaming_app_data_dir().value_or(".") / "systemd" / "user";
    case Manager::Launchd: break;
  }
  // Launchd is handled after the switch, so the function still returns a value whichever way the
  // switch is left.
  return platform::home_dir().value_or(".") / "Library" / "LaunchAgents";
}

Layout layout_for(Manager manager, const std::filesystem::path& folder, std::string_view executable,
                  std::string_view config, std::string_view token_file) {
  switch (manager) {
    case Manager::WindowsTask:
      // The PowerShell script must stay first: a dry run previews it alone and status tests for it
      // alone, while a failure to remove the batch file is ignored.
      return {"windows-task-scheduler",
              "Chạy script PowerShell bằng: pwsh -File <primary_path> hoặc dùng file NSSM đi kèm.",
              {{folder / "orvantis-service-install.ps1", render_powershell_script(executable, config, token_file)},
               {folder / "orvantis-nssm-install.bat", render_nssm_script(executable, config, token_file)}}};
    case Manager::SystemdUser:
      return {"systemd-user",
              "Bật dịch vụ bằng: systemctl --user enable --now orvantis.service",
              {{folder / "orvantis.service", render_systemd_unit(executable, config, token_file)}}};
    case Manager::Launchd: break;
  }
  return {"launchd",
          "Bật dịch vụ bằng: launchctl load -w <primary_path>",
          {{folder / "orvantis.plist", render_launchd_plist(executable, config, token_file)}}};
}

}  // namespace orvantis::service
