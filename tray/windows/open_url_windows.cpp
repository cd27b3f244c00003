// Opens a checked URL with the shell's protocol handler, without a console window.
#include "tray/url.hpp"
#include "tray/windows/process_windows.hpp"

namespace orvantis::tray {

Status open_url(std::string_view text) {
  auto url = checked_url(text);
  if (!url) return std::move(url).error();
  return spawn_detached({"rundll32.exe", "url.dll,FileProtocolHandler", *url});
}

}  // namespace orvantis::tray
