#pragma once
// A notification-area icon with a tooltip and a popup menu, on plain Win32.
// Menu clicks are queued as item ids and read without blocking; the window
// gets its messages from the caller's message pump (same thread).

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "tray/ui_model.hpp"

// After the Asio headers above, which need winsock2.h first.
#include <windows.h>
#include <shellapi.h>

namespace orvantis::tray {

class NotifyIcon {
 public:
  static Result<std::unique_ptr<NotifyIcon>> create(const std::string& tooltip, const Menu& menu,
                                                    const IconPixels& icon);
  ~NotifyIcon();  // removes the icon
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  Status set_menu(const Menu& menu);
  Status set_tooltip(const std::string& tooltip);
  Status set_icon(const IconPixels& icon);
  std::optional<unsigned> next_click();

 private:
  NotifyIcon() = default;
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  void show_menu();
  NOTIFYICONDATAW base_data() const;
  Status add_icon();

  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  std::wstring tooltip_;
  UINT taskbar_created_ = 0;
  bool added_ = false;
  std::deque<unsigned> clicks_;
};

}  // namespace orvantis::tray
