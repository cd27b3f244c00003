#pragma once
// The tray's look as plain data: tooltip, icon pixels and menu. The platform
// layer only draws what these return.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tray/state.hpp"

namespace orvantis::tray {

std::string tooltip_text(const pangolin::NewtStatus& status, bool paused);

// 0 connected (green), 1 starting or retrying (amber), 2 paused or stopped (grey).
int icon_kind(const pangolin::NewtStatus& status, bool paused);

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA, rows top to bottom

IconPixels render_icon(int kind);

struct TrayAction {
  enum class Kind { CopyUrl = 0, OpenMainUrl = 1, OpenDashboard = 2, TogglePause = 3, ToggleAutostart = 4, Quit = 5 };
  Kind kind;
  std::string url;  // CopyUrl and OpenMainUrl
  bool operator==(const TrayAction&) const = default;
};

struct MenuItem {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string label;
  bool enabled = true;
  bool checked = false;
  unsigned id = 0;  // 0: no action
  bool operator==(const MenuItem&) const = default;
};

inline constexpr std::size_t kMaxCopyItems = 8;

struct Menu {
  std::vector<MenuItem> items;
  std::map<unsigned, TrayAction> actions;  // by item id, ids from 1
};

Menu build_menu(const TrayState& state, bool autostart);

}  // namespace orvantis::tray
