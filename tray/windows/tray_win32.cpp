// The tray mode on Windows: a notification-area icon whose menu drives the
// tray worker. Everything here runs on the thread that called run_tray.

#include <cstring>

#include "platform/log.hpp"
#include "platform/startup.hpp"
#include "tray/run_tray.hpp"
#include "tray/ui_model.hpp"
#include "tray/url.hpp"
#include "tray/windows/autostart.hpp"
#include "tray/windows/notify_icon.hpp"
#include "tray/worker.hpp"

#include <windows.h>  // after the Asio headers, which need winsock2.h first

#include "platform/windows/wide.hpp"

namespace orvantis::tray {
namespace {

const log::Target& ui_log() {
  static const log::Target target("orvantis_cli::tray::win32");
  return target;
}

Status copy_to_clipboard(const std::string& text) {
  std::wstring wide = platform::widen(text);
  wide.push_back(L'\0');
  if (!OpenClipboard(nullptr)) return Error("không mở được Windows Clipboard");
  if (!EmptyClipboard()) {
    CloseClipboard();
    return Error("không xóa được Windows Clipboard");
  }
  const std::size_t bytes = wide.size() * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (block == nullptr) {
    CloseClipboard();
    return Error("không cấp phát được bộ nhớ Clipboard");
  }
  void* target = GlobalLock(block);
  if (target == nullptr) {
    GlobalFree(block);
    CloseClipboard();
    return Error("không khóa được bộ nhớ Clipboard");
  }
  std::memcpy(target, wide.data(), bytes);
  GlobalUnlock(block);
  if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
    GlobalFree(block);  // still ours: the clipboard did not take it
    CloseClipboard();
    return Error("không ghi được dữ liệu vào Windows Clipboard");
  }
  CloseClipboard();
  return {};
}

Status open_dashboard(const std::string& control_url) {
  auto url = dashboard_url(control_url);
  if (!url) return std::move(url).error();
  return open_url(*url);
}

class TrayUi {
 public:
  TrayUi(std::string control_url, TrayState state, bool autostart, NotifyIcon& icon, TrayWorkerHandle& worker)
      : control_url_(std::move(control_url)), state_(std::move(state)), autostart_(autostart), icon_(icon),
        worker_(worker) {
    menu_ = build_menu(state_, autostart_);
  }

  // The icon already shows the menu built from the same state.
  void run() {
    for (;;) {
      pump_messages();
      handle_clicks();
      apply_latest_snapshot();
      if (!running_) return;
      Sleep(25);  // time-check: allow (the UI thread paces its own message pump)
    }
  }

 private:
  void pump_messages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        running_ = false;
        return;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void handle_clicks() {
    while (running_) {
      const auto id = icon_.next_click();
      if (!id) return;
      const auto action = menu_.actions.find(*id);
      if (action != menu_.actions.end()) perform(action->second);
    }
  }

  void perform(const TrayAction& action) {
    using K = TrayAction::Kind;
    switch (action.kind) {
      case K::CopyUrl:
        if (auto r = copy_to_clipboard(action.url); !r) ui_log().warn("lỗi sao chép clipboard: " + r.error().message());
        break;
      case K::OpenMainUrl:
        if (auto r = open_url(action.url); !r) ui_log().warn("lỗi mở URL chính: " + r.error().message());
        break;
      case K::OpenDashboard:
        if (auto r = open_dashboard(control_url_); !r) ui_log().warn("lỗi mở Web Dashboard: " + r.error().message());
        break;
      case K::TogglePause:
        worker_.send(TrayCommand::TogglePause);  // the worker's next snapshot shows the result
        break;
      case K::ToggleAutostart: toggle_autostart(); break;
      case K::Quit: running_ = false; break;
    }
  }

  void toggle_autostart() {
    if (auto r = set_autostart(!autostart_); !r) {
      ui_log().warn("không cập nhật được khởi động cùng Windows: " + r.error().message());
      return;
    }
    autostart_ = !autostart_;
    replace_menu();
  }

  void replace_menu() {
    menu_ = build_menu(state_, autostart_);
    if (auto r = icon_.set_menu(menu_); !r) ui_log().debug("menu không cập nhật được: " + r.error().message());
  }

  void apply_latest_snapshot() {
    std::optional<TrayState> latest;
    while (auto s = worker_.try_take()) latest = std::move(s);
    if (!latest) return;
    state_ = std::move(*latest);
    replace_menu();
    (void)icon_.set_tooltip(tooltip_text(state_.status, state_.paused));
    const int kind = icon_kind(state_.status, state_.paused);
    if (kind != shown_kind_ && icon_.set_icon(render_icon(kind))) shown_kind_ = kind;
  }

  std::string control_url_;
  TrayState state_;
  bool autostart_;
  NotifyIcon& icon_;
  TrayWorkerHandle& worker_;
  Menu menu_;
  int shown_kind_ = 1;
  bool running_ = true;
};

Status run_tray_blocking(config::ControlAuth auth) {
  const std::string control_url = auth.control_url;
  auto started = start_tray_worker(std::move(auth));
  if (!started) return std::move(started).error();
  TrayWorkerHandle worker = std::move(started->handle);
  const bool autostart = autostart_enabled();
  TrayState state{started->grant.tunnels, pangolin::NewtStatus::starting(), false};
  const Menu first_menu = build_menu(state, autostart);
  auto icon = NotifyIcon::create(tooltip_text(state.status, state.paused), first_menu, render_icon(1));
  if (!icon) return std::move(icon).error();  // the worker ends as its handle goes
  // Started at log-on the program gets a console window of its own; the icon is its face now.
  platform::release_own_console();

  TrayUi ui(control_url, std::move(state), autostart, **icon, worker);
  ui.run();
  worker.send(TrayCommand::Shutdown);
  icon->reset();
  worker.join();
  return {};
}

}  // namespace

// The icon and its window belong to the calling thread, which this blocks
// until the user quits; the runtime's other threads carry on.
boost::asio::awaitable<Status> run_tray(config::ControlAuth auth) { co_return run_tray_blocking(std::move(auth)); }

}  // namespace orvantis::tray
