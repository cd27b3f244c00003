/*
 * Shows a notification-area icon through a hidden window that receives the shell's messages.
 * create() builds the window, menu and icon image before adding the icon; the setters later
 * replace one piece at a time. A click reaches window_proc, which runs the popup menu and queues
 * the chosen id for next_click(). Messages are delivered only while the thread that called
 * create() pumps its message queue. The object owns the window, menu and icon handles and releases
 * them in its destructor.
 */
#include "tray/windows/notify_icon.hpp"

#include <cstring>

#include "platform/windows/wide.hpp"

namespace orvantis::tray {
namespace {

constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr wchar_t kWindowClass[] = L"OrvantisTrayWindow";

// Call directly after the failing function, since a later Windows call may overwrite the error
// code.
Error last_error(const char* what) {
  return Error(std::string(what) + " thất bại (mã lỗi Windows " + std::to_string(GetLastError()) + ")");
}

// The caller owns the returned handle. On failure the half-built menu is destroyed here.
Result<HMENU> make_menu(const Menu& menu) {
  HMENU handle = CreatePopupMenu();
  if (handle == nullptr) return last_error("CreatePopupMenu");
  for (const auto& item : menu.items) {
    UINT flags = MF_STRING;
    if (item.kind == MenuItem::Kind::Separator) flags = MF_SEPARATOR;
    if (!item.enabled) flags |= MF_GRAYED;
    if (item.kind == MenuItem::Kind::Check && item.checked) flags |= MF_CHECKED;
    const std::wstring label = platform::widen(item.label);
    // The item id becomes the command id that TrackPopupMenu returns; entries without an action
    // carry 0.
    if (!AppendMenuW(handle, flags, item.id, item.kind == MenuItem::Kind::Separator ? nullptr : label.c_str())) {
      Error e = last_error("AppendMenuW");
      DestroyMenu(handle);
      return e;
    }
  }
  return handle;
}

// A 32-bit top-down colour bitmap (BGRA) and an empty mask: the alpha channel shapes the icon.
Result<HICON> make_icon(const IconPixels& rgba) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = kIconSize;
  // A negative height makes row 0 the top one, matching the order of IconPixels.
  header.bV5Height = -kIconSize;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr) return last_error("CreateDIBSection");
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // Swaps red and blue: RGBA 16, 185, 129, 255 is stored as 129, 185, 16, 255.
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(kIconSize, kIconSize, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  // Read before the DeleteObject calls can change the error code, and used only if no icon was
  // made.
  Error failure = last_error("CreateIconIndirect");
  if (mask != nullptr) DeleteObject(mask);
  // CreateIconIndirect copies both bitmaps, so they are released on success as well.
  DeleteObject(color);
  if (icon == nullptr) return failure;
  return icon;
}

}  // namespace

Result<std::unique_ptr<NotifyIcon>> NotifyIcon::create(const std::string& tooltip, const Menu& menu,
                                                       const IconPixels& icon) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &NotifyIcon::window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  // The class stays registered for the life of the process, so a second create() finds it already
  // there.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return last_error("RegisterClassExW");

  // From here an early return runs the destructor, which releases just the handles made so far.
  std::unique_ptr<NotifyIcon> self(new NotifyIcon());
  // A hidden top-level window: popup menus need one that can take the foreground.
  self->window_ =
      CreateWindowExW(0, kWindowClass, L"Orvantis", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  if (self->window_ == nullptr) return last_error("CreateWindowExW");
  // Lets window_proc find the object. Messages sent during window creation still see null and get
  // default handling.
  SetWindowLongPtrW(self->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self.get()));
  self->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  self->tooltip_ = platform::widen(tooltip);

  auto menu_handle = make_menu(menu);
  if (!menu_handle) return std::move(menu_handle).error();
  self->menu_ = *menu_handle;
  auto icon_handle = make_icon(icon);
  if (!icon_handle) return std::move(icon_handle).error();
  self->icon_ = *icon_handle;
  // Comes last because it uses the window, the image and the tooltip.
  if (auto added = self->add_icon(); !added) return std::move(added).error();
  return self;
}

NotifyIcon::~NotifyIcon() {
  // The icon is removed while the window that identifies it still exists.
  if (added_) {
    NOTIFYICONDATAW data = base_data();
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (window_ != nullptr) DestroyWindow(window_);
  if (menu_ != nullptr) DestroyMenu(menu_);
  if (icon_ != nullptr) DestroyIcon(icon_);
}

NOTIFYICONDATAW NotifyIcon::base_data() const {
  // Zeroed, so a tooltip copied with one character less than the buffer size is always terminated.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window_;
  data.uID = kIconId;
  return data;
}

Status NotifyIcon::add_icon() {
  NOTIFYICONDATAW data = base_data();
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = icon_;
  wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return last_error("Shell_NotifyIconW");
  added_ = true;
  return {};
}

Status NotifyIcon::set_menu(const Menu& menu) {
  // Built before the old menu is destroyed, so a failure leaves the current one in use.
  auto handle = make_menu(menu);
  if (!handle) return std::move(handle).error();
  if (menu_ != nullptr) DestroyMenu(menu_);
  menu_ = *handle;
  return {};
}

Status NotifyIcon::set_tooltip(const std::string& tooltip) {
  // Kept as a member because add_icon needs it again when the taskbar is recreated.
  tooltip_ = platform::widen(tooltip);
  NOTIFYICONDATAW data = base_data();
  data.uFlags = NIF_TIP;
  wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return last_error("Shell_NotifyIconW");
  return {};
}

Status NotifyIcon::set_icon(const IconPixels& icon) {
  auto handle = make_icon(icon);
  if (!handle) return std::move(handle).error();
  NOTIFYICONDATAW data = base_data();
  data.uFlags = NIF_ICON;
  data.hIcon = *handle;
  // The old image is destroyed only after the shell has accepted the new one; on refusal the new
  // one is destroyed and icon_ stays valid.
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
    Error e = last_error("Shell_NotifyIconW");
    DestroyIcon(*handle);
    return e;
  }
  if (icon_ != nullptr) DestroyIcon(icon_);
  icon_ = *handle;
  return {};
}

// Hands out clicks oldest first, and nothing when none is waiting. Look the id up in the actions
// of the Menu that was shown.
std::optional<unsigned> NotifyIcon::next_click() {
  if (clicks_.empty()) return std::nullopt;
  const unsigned id = clicks_.front();
  clicks_.pop_front();
  return id;
}

void NotifyIcon::show_menu() {
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(window_);
  // Blocks in its own message loop until the menu closes. TPM_RETURNCMD gives the chosen id
  // directly, without a WM_COMMAND message; 0 means nothing was chosen.
  const BOOL id =
      TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
  // An empty message after the menu closes, which Windows needs for the next popup from a
  // notification icon to behave properly.
  PostMessageW(window_, WM_NULL, 0, 0);
  if (id > 0) clicks_.push_back(static_cast<unsigned>(id));
}

LRESULT CALLBACK NotifyIcon::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self != nullptr && msg == kCallbackMessage) {
    // The shell puts the mouse message in the low word of lparam; either button, on release, opens
    // the menu.
    const UINT event = LOWORD(lparam);
    if (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU) self->show_menu();
    return 0;
  }
  // A failed registration leaves 0, which is also WM_NULL, the message show_menu posts; without
  // the second test that would add the icon again.
  if (self != nullptr && msg == self->taskbar_created_ && self->taskbar_created_ != 0) {
    // Explorer restarted: the icon has to be added again.
    self->added_ = false;
    (void)self->add_icon();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace orvantis::tray
