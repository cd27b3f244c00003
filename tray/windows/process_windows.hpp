#pragma once
// Starting helper programs (reg.exe, rundll32.exe) without a console window.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace orvantis::tray {

struct Captured {
  DWORD exit_code = 0;
  std::string out, err;  // raw bytes
};

// Runs `argv` (argv[0] found through the normal program search), captures both
// outputs and waits for it to end.
Result<Captured> run_captured(const std::vector<std::string>& argv);

// Starts `argv` and does not wait for it.
Status spawn_detached(const std::vector<std::string>& argv);

// Full path of the running executable, in UTF-8.
Result<std::string> current_executable();

}  // namespace orvantis::tray
