/*
 * Turns a worker snapshot into display data without calling any window system: a status text, an
 * RGBA icon and a menu whose entries point to actions by number. Paused overrides the connection
 * status in both text and icon. The icon number from icon_kind selects the palette in render_icon,
 * and build_menu reuses tooltip_text for its top line, so the tooltip and menu agree for the same
 * snapshot.
 */
#include "tray/ui_model.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "pangolin/newt_carried.hpp"

namespace orvantis::tray {
namespace {

using Kind = pangolin::NewtStatus::Kind;

struct Rgb {
  std::uint8_t r, g, b;
};

struct Palette {
  Rgb fill, border;
};

// Indexed by the result of icon_kind, so the order here must match its numbers.
constexpr Palette kPalettes[] = {
    {{16, 185, 129}, {5, 150, 105}},
    {{245, 158, 11}, {217, 119, 6}},
    {{100, 116, 139}, {71, 85, 105}},
};

// The white letter T: a bar 16 pixels wide and 4 high, above a stem 4 wide and 13 high.
bool is_glyph(int r, int c) {
  return (r >= 8 && r <= 11 && c >= 8 && c <= 23) || (r >= 12 && r <= 24 && c >= 14 && c <= 17);
}

class MenuBuilder {
 public:
  void item(std::string label, std::optional<TrayAction> action, bool enabled = true) {
    add(MenuItem::Kind::Item, std::move(label), std::move(action), enabled, false);
  }
  void check(std::string label, TrayAction action, bool checked) {
    add(MenuItem::Kind::Check, std::move(label), std::move(action), true, checked);
  }
  void separator() { menu_.items.push_back({MenuItem::Kind::Separator, {}, true, false, 0}); }
  Menu take() { return std::move(menu_); }

 private:
  // Numbers only entries that carry an action, from 1 upwards; the rest keep id 0. With two
  // tunnels the copy entries get 1 and 2, opening the main URL 3 and the dashboard 4; with no
  // tunnel the dashboard gets 1. An id is therefore meaningful only with the actions of the same
  // Menu.
  void add(MenuItem::Kind kind, std::string label, std::optional<TrayAction> action, bool enabled, bool checked) {
    unsigned id = 0;
    if (action) {
      id = static_cast<unsigned>(menu_.actions.size()) + 1;
      menu_.actions.emplace(id, std::move(*action));
    }
    menu_.items.push_back({kind, std::move(label), enabled, checked, id});
  }
  Menu menu_;
};

}  // namespace

std::string tooltip_text(const pangolin::NewtStatus& status, bool paused) {
  const std::string version(pangolin::NEWT_VERSION);
  if (paused) return "Orvantis • Tạm dừng";
  switch (status.kind) {
    case Kind::Starting: return "Orvantis • Đang khởi động (Newt " + version + ")";
    case Kind::Connected: return "Orvantis • Đang kết nối (Newt " + version + ")";
    case Kind::Retrying: return "Orvantis • Đang kết nối lại...";
    case Kind::Stopped: break;
  }
  return "Orvantis • Đã dừng";
}

int icon_kind(const pangolin::NewtStatus& status, bool paused) {
  if (paused) return 2;
  switch (status.kind) {
    case Kind::Connected: return 0;
    case Kind::Stopped: return 2;
    case Kind::Starting:
    case Kind::Retrying: break;
  }
  return 1;
}

IconPixels render_icon(int kind) {
  // A kind outside 0 to 2 takes the nearest palette instead of reading past the array.
  const Palette& palette = kPalettes[std::clamp(kind, 0, 2)];
  IconPixels pixels{};
  for (int r = 0; r < kIconSize; ++r) {
    for (int c = 0; c < kIconSize; ++c) {
      // Distance to the inner square 8..23 gives a rounded square. In column 15, row 1 has d = 7
      // and stays transparent, rows 2 and 3 (6 and 5) are border, and row 4 (4) is fill. The
      // corner pixel has d of about 11.3 and is transparent.
      const int dx = c - std::clamp(c, 8, 23);
      const int dy = r - std::clamp(r, 8, 23);
      const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
      if (d > 6.35f) continue;  // transparent
      // The glyph is tested first, so it covers the fill.
      const Rgb rgb = is_glyph(r, c) ? Rgb{255, 255, 255} : d < 4.85f ? palette.fill : palette.border;
      std::uint8_t* px = &pixels[static_cast<std::size_t>(r * kIconSize + c) * 4];
      px[0] = rgb.r;
      px[1] = rgb.g;
      px[2] = rgb.b;
      px[3] = 255;
    }
  }
  return pixels;
}

Menu build_menu(const TrayState& state, bool autostart) {
  using A = TrayAction::Kind;
  MenuBuilder m;
  // A greyed line without an action, showing the status only.
  m.item(tooltip_text(state.status, state.paused), std::nullopt, false);
  m.separator();
  // Tunnels past the eighth get no copy entry.
  const std::size_t listed = std::min(state.tunnels.size(), kMaxCopyItems);
  for (std::size_t i = 0; i < listed; ++i) {
    const auto& t = state.tunnels[i];
    m.item("Sao chép: " + t.public_url + "  (" + t.local_target + ")", TrayAction{A::CopyUrl, t.public_url});
  }
  if (state.tunnels.empty()) m.item("Chưa có tunnel công khai nào", std::nullopt, false);
  m.separator();
  // The first tunnel in the snapshot counts as the main one; without tunnels the entry is left
  // out.
  if (!state.tunnels.empty())
    m.item("Mở URL chính trong trình duyệt", TrayAction{A::OpenMainUrl, state.tunnels.front().public_url});
  m.item("Mở Web Dashboard", TrayAction{A::OpenDashboard, {}});
  // Only the label depends on the state; both send the same toggle.
  m.item(state.paused ? "Kết nối lại" : "Tạm dừng", TrayAction{A::TogglePause, {}});
  m.check("Khởi động cùng Windows", TrayAction{A::ToggleAutostart, {}}, autostart);
  m.separator();
  m.item("Thoát Orvantis", TrayAction{A::Quit, {}});
  return m.take();
}

}  // namespace orvantis::tray
