/*
 * Decides from plain values when to close an open drop-down and which macOS menu entries are
 * meant, returning indexes into the caller's lists.
 */
#include "desktop/menu_fixups.h"

#include <algorithm>

namespace desktop {

bool ClickWatcher::should_close(uint64_t click_count, int open_dropdowns, bool click_in_page) {
    if (click_count == seen_) return false;
    // Recorded even when nothing closes, so a click already seen cannot shut a drop-down opened
    // afterwards; several clicks between ticks act as one.
    seen_ = click_count;
    return open_dropdowns > 0 && click_in_page;
}

std::optional<size_t> mac_extra_view_menu(const std::vector<TopMenu>& menus) {
    static const char* const ours[] = {"Sort", "Card size", "Device type", "Workspace"};
    for (size_t i = 0; i < menus.size(); ++i) {
        if (menus[i].title != "View") continue;
        // A single matching item is enough to rule the menu out.
        bool holds_ours = std::any_of(std::begin(ours), std::end(ours), [&](const char* name) {
            return std::find(menus[i].items.begin(), menus[i].items.end(), name) != menus[i].items.end();
        });
        if (!holds_ours) return i;
    }
    return std::nullopt;
}

std::optional<size_t> mac_about_item(const std::vector<std::string>& app_menu_items) {
    for (size_t i = 0; i < app_menu_items.size(); ++i)
        if (app_menu_items[i].rfind("About", 0) == 0) return i;
    return std::nullopt;
}

}  // namespace desktop
