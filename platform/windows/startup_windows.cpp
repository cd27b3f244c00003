#include <windows.h>
#include <shellapi.h>

#include "platform/startup.hpp"
#include "platform/windows/wide.hpp"

namespace orvantis::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void prepare_console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void release_own_console() {
  DWORD ids[2];
  // One process on the console: it was created for us, not inherited from a shell.
  if (GetConsoleWindow() != nullptr && GetConsoleProcessList(ids, 2) == 1) FreeConsole();
}

}  // namespace orvantis::platform
