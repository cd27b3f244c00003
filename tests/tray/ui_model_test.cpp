/*
 * Checks the tray's look and menu as plain data, with no window system involved. Status and pause
 * flag go in, and a tooltip, an icon kind and a menu come out; the kind then selects the colours
 * of the rendered icon. Menu items are tied to their actions through ids, so the tests look an
 * item up by label and follow its id into the action map. The helpers build states with numbered
 * tunnels and flatten menus into label lists for comparison.
 */
#include <gtest/gtest.h>

#include "tray/ui_model.hpp"

namespace orvantis::tray {
namespace {

using pangolin::NewtStatus;

// Kind 0 goes with connected, 1 with starting or retrying, 2 with stopped or paused. The retry
// reason passed in does not appear in the tooltip, and the Newt version shows only while starting
// or connected.
TEST(TrayLook, TooltipAndIconKindByState) {
  const struct {
    NewtStatus status;
    bool paused;
    std::string tooltip;
    int kind;
  } cases[] = {
      {NewtStatus::starting(), false, "Orvantis • Đang khởi động (Newt 1.20.0)", 1},
      {NewtStatus::connected(), false, "Orvantis • Đang kết nối (Newt 1.20.0)", 0},
      {NewtStatus::retrying("newt thoát bất ngờ"), false, "Orvantis • Đang kết nối lại...", 1},
      {NewtStatus::stopped(), false, "Orvantis • Đã dừng", 2},
      {NewtStatus::connected(), true, "Orvantis • Tạm dừng", 2},  // paused wins
      {NewtStatus::starting(), true, "Orvantis • Tạm dừng", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tooltip_text(c.status, c.paused), c.tooltip);
    EXPECT_EQ(icon_kind(c.status, c.paused), c.kind) << c.tooltip;
  }
}

// Pixels lie row by row with four bytes each. With 32 pixels to a row, row 4, column 3 starts at
// byte (4 * 32 + 3) * 4 = 524.
std::array<int, 4> pixel(const IconPixels& px, int r, int c) {
  const auto* p = &px[static_cast<std::size_t>((r * kIconSize + c) * 4)];
  return {p[0], p[1], p[2], p[3]};
}

// The icon is a rounded shape around a central square of rows and columns 8 to 23, with a white
// glyph on top. Here d is the distance from a pixel to that square. The samples sit close to each
// limit: fill at 4, border from 5 to 6.32, clear from 6.40.
TEST(TrayLook, IconPixelsOfEachKind) {
  const struct {
    int kind;
    std::array<int, 4> fill, border;
  } kinds[] = {
      {0, {16, 185, 129, 255}, {5, 150, 105, 255}},
      {1, {245, 158, 11, 255}, {217, 119, 6, 255}},
      {2, {100, 116, 139, 255}, {71, 85, 105, 255}},
  };
  const std::array<int, 4> clear{0, 0, 0, 0}, white{255, 255, 255, 255};
  for (const auto& k : kinds) {
    const IconPixels px = render_icon(k.kind);
    // Fatal on purpose, since pixel indexes the buffer without checking bounds. 4096 is 32 * 32
    // pixels of 4 bytes.
    ASSERT_EQ(px.size(), 4096u);
    EXPECT_EQ(pixel(px, 0, 0), clear);  // corner: far from the square
    EXPECT_EQ(pixel(px, 31, 31), clear);
    // Five rows and five columns away from the corner of the square at (8, 8), so d = sqrt(25 +
    // 25) = 7.07.
    EXPECT_EQ(pixel(px, 3, 3), clear);      // d = 7.07
    EXPECT_EQ(pixel(px, 4, 4), k.border);   // d = 5.66
    EXPECT_EQ(pixel(px, 6, 2), k.border);   // d = 6.32, just inside the rim
    EXPECT_EQ(pixel(px, 4, 3), clear);      // d = 6.40, just outside
    EXPECT_EQ(pixel(px, 16, 2), k.border);  // d = 6 on the left edge
    EXPECT_EQ(pixel(px, 16, 1), clear);     // d = 7
    EXPECT_EQ(pixel(px, 16, 4), k.fill);    // d = 4
    EXPECT_EQ(pixel(px, 16, 3), k.border);  // d = 5
    EXPECT_EQ(pixel(px, 20, 10), k.fill);   // inside the square, off the glyph
    // The bar spans the full width of the square in rows 8 to 11; these two samples are its
    // opposite corners.
    EXPECT_EQ(pixel(px, 8, 8), white);      // bar
    EXPECT_EQ(pixel(px, 11, 23), white);
    EXPECT_EQ(pixel(px, 24, 14), white);  // stem, below the square's last row
    EXPECT_EQ(pixel(px, 24, 17), white);
    EXPECT_EQ(pixel(px, 25, 15), k.fill);  // under the stem: d = 2
    EXPECT_EQ(pixel(px, 12, 13), k.fill);  // beside the stem
  }
}

// Tunnels count from 1, so the first is t1 on port 3001. The status keeps its default, which the
// menu header shows as starting.
TrayState state_with(std::size_t tunnels, bool paused = false) {
  TrayState s;
  s.paused = paused;
  for (std::size_t i = 1; i <= tunnels; ++i) {
    control::NewtTunnelSummary t;
    t.public_url = "https://t" + std::to_string(i) + ".p.test";
    t.local_target = "127.0.0.1:" + std::to_string(3000 + i);
    s.tunnels.push_back(t);
  }
  return s;
}

std::vector<std::string> labels(const Menu& m) {
  std::vector<std::string> out;
  for (const auto& item : m.items) out.push_back(item.kind == MenuItem::Kind::Separator ? "---" : item.label);
  return out;
}

// Returns a reference into m, so the menu must outlive it and must not be a temporary. The first
// match wins, and a missing label throws instead of giving a dummy item.
const MenuItem& item_labelled(const Menu& m, const std::string& label) {
  for (const auto& item : m.items)
    if (item.label == label) return item;
  throw std::runtime_error("no item " + label);
}

// Fixes the whole menu, order and separators included. The header is only text: it is disabled and
// has id 0, the id of items without an action.
TEST(TrayMenu, OneTunnelInOrderWithActions) {
  const Menu m = build_menu(state_with(1), false);
  EXPECT_EQ(labels(m), (std::vector<std::string>{"Orvantis • Đang khởi động (Newt 1.20.0)", "---",
                                                 "Sao chép: https://t1.p.test  (127.0.0.1:3001)", "---",
                                                 "Mở URL chính trong trình duyệt", "Mở Web Dashboard", "Tạm dừng",
                                                 "Khởi động cùng Windows", "---", "Thoát Orvantis"}));
  EXPECT_FALSE(m.items[0].enabled);
  EXPECT_EQ(m.items[0].id, 0u);
  using A = TrayAction::Kind;
  const std::vector<std::pair<std::string, TrayAction>> expected = {
      {"Sao chép: https://t1.p.test  (127.0.0.1:3001)", {A::CopyUrl, "https://t1.p.test"}},
      {"Mở URL chính trong trình duyệt", {A::OpenMainUrl, "https://t1.p.test"}},
      {"Mở Web Dashboard", {A::OpenDashboard, ""}},
      {"Tạm dừng", {A::TogglePause, ""}},
      {"Khởi động cùng Windows", {A::ToggleAutostart, ""}},
      {"Thoát Orvantis", {A::Quit, ""}},
  };
  // Together with the loop below, the equal count proves that no action exists beyond the expected
  // ones.
  EXPECT_EQ(m.actions.size(), expected.size());
  for (const auto& [label, action] : expected) {
    const MenuItem& item = item_labelled(m, label);
    EXPECT_TRUE(item.enabled) << label;
    ASSERT_TRUE(m.actions.count(item.id)) << label;
    EXPECT_EQ(m.actions.at(item.id), action) << label;
  }
  EXPECT_EQ(item_labelled(m, "Khởi động cùng Windows").kind, MenuItem::Kind::Check);
  EXPECT_FALSE(item_labelled(m, "Khởi động cùng Windows").checked);
}

TEST(TrayMenu, NoTunnelsShowsTheDisabledPlaceholderAndNoUrlItems) {
  const Menu m = build_menu(state_with(0), false);
  const MenuItem& placeholder = item_labelled(m, "Chưa có tunnel công khai nào");
  EXPECT_FALSE(placeholder.enabled);
  EXPECT_EQ(placeholder.id, 0u);
  for (const auto& [id, action] : m.actions) {
    EXPECT_NE(action.kind, TrayAction::Kind::CopyUrl);
    EXPECT_NE(action.kind, TrayAction::Kind::OpenMainUrl);
  }
  // Dashboard, pause, autostart and quit remain. One tunnel gives six actions, and the copy and
  // open items need a URL.
  EXPECT_EQ(m.actions.size(), 4u);
}

TEST(TrayMenu, NineTunnelsListOnlyTheFirstEight) {
  const Menu m = build_menu(state_with(9), false);
  std::vector<std::string> copied;
  // front and back below rely on the action map yielding the copy items in tunnel order, so ids
  // have to be given out in that order.
  for (const auto& [id, action] : m.actions)
    if (action.kind == TrayAction::Kind::CopyUrl) copied.push_back(action.url);
  ASSERT_EQ(copied.size(), 8u);
  EXPECT_EQ(copied.front(), "https://t1.p.test");
  EXPECT_EQ(copied.back(), "https://t8.p.test");
  // The ninth tunnel must be missing from the visible labels as well, not merely lack an action.
  for (const auto& label : labels(m)) EXPECT_EQ(label.find("t9.p.test"), std::string::npos);
}

// Pausing changes the label of the toggle but not its action: TogglePause sits behind both texts.
// The second argument of build_menu sets the autostart check mark.
TEST(TrayMenu, PausedAndAutostartStates) {
  const Menu paused = build_menu(state_with(1, true), true);
  EXPECT_EQ(paused.items[0].label, "Orvantis • Tạm dừng");
  EXPECT_TRUE(item_labelled(paused, "Kết nối lại").enabled);
  EXPECT_EQ(paused.actions.at(item_labelled(paused, "Kết nối lại").id).kind, TrayAction::Kind::TogglePause);
  EXPECT_TRUE(item_labelled(paused, "Khởi động cùng Windows").checked);
  // Whole labels are compared, so the header, which contains the same words after the program
  // name, does not count as a match.
  for (const auto& label : labels(paused)) EXPECT_NE(label, "Tạm dừng");
}

}  // namespace
}  // namespace orvantis::tray
