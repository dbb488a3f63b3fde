// What the native menu needs beyond its tree on the other desktop systems, as decisions over
// plain data: the Windows click watcher that closes an open drop-down when the user clicks into
// the page (the click lands in the web view's own window, which the menu strip never sees), and
// the macOS clean-up of the window platform's extra View menu and the About item.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

constexpr auto AUTOCLOSE_TICK = std::chrono::milliseconds{50};
constexpr auto MAC_FIXUP_EVERY = std::chrono::milliseconds{300};
constexpr int MAC_FIXUP_ATTEMPTS = 25;

// Threads: the mouse hook's thread only grows the click count; the UI timer calls should_close.
class ClickWatcher {
public:
    // One timer tick: true when a new click landed in the page (the web view's window or one of
    // its children) while a drop-down is open.
    bool should_close(uint64_t click_count, int open_dropdowns, bool click_in_page);

private:
    uint64_t seen_ = 0;
};

struct TopMenu {
    std::string title;
    std::vector<std::string> items;   // item titles, submenus included
};

// The top-level View menu that holds none of Sort, Card size, Device type or Workspace.
std::optional<size_t> mac_extra_view_menu(const std::vector<TopMenu>& menus);
// The first application-menu item whose title begins "About".
std::optional<size_t> mac_about_item(const std::vector<std::string>& app_menu_items);

}  // namespace desktop
