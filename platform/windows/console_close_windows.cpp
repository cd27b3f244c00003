#include <windows.h>

#include <mutex>

#include "platform/interrupt.hpp"

namespace orvantis::platform {
namespace {

std::mutex close_mutex;
std::function<void()> close_handler;

// How long a close event holds the process open for a graceful stop; Windows
// ends it sooner on its own (about 5 s for a closed console window).
constexpr DWORD kCloseGraceMs = 20'000;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
    return FALSE;  // Ctrl+C and Ctrl+Break reach the C run time's signals
  std::function<void()> handler;
  {
    std::lock_guard lock(close_mutex);
    handler = close_handler;
  }
  if (!handler) return FALSE;
  handler();
  // Returning ends the process at once: wait here while the program stops by itself.
  ::Sleep(kCloseGraceMs);  // time-check: allow (a console handler must block to delay the end)
  return TRUE;
}

}  // namespace

void watch_console_close(std::function<void()> on_close) {
  const bool install = static_cast<bool>(on_close);
  {
    std::lock_guard lock(close_mutex);
    close_handler = std::move(on_close);
  }
  ::SetConsoleCtrlHandler(on_console_event, install ? TRUE : FALSE);
}

}  // namespace orvantis::platform
