// Opens a checked URL with the desktop's opener (xdg-open), without waiting.
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "platform/atomic_file.hpp"
#include "tray/url.hpp"

extern char** environ;

namespace orvantis::tray {

Status open_url(std::string_view text) {
  auto url = checked_url(text);
  if (!url) return std::move(url).error();
  char program[] = "xdg-open";
  char* argv[] = {program, url->data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) return platform::os_error(rc);
  // Reaped in the background so that no zombie stays behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace orvantis::tray
