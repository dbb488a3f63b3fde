// The native menu as data: the tree with the page call behind each item, the view choices,
// the shortcut hints, and what the page's menuState() makes of the check marks and the title.
// Every item only runs a function of the page, so the behaviour exists once, in the page.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace desktop {

inline const char* const EXIT_ITEM = "Exit";

struct ViewChoice {
    std::string text;   // "Alerts first"
    std::string code;   // "alert"
};

// VIEW_OPTS: the sort and size groups with their codes.
const std::vector<ViewChoice>& sort_choices();
const std::vector<ViewChoice>& size_choices();

struct MenuItem {
    std::string text;                 // unique over the tree; empty for a separator
    std::string call;                 // the page script; empty for a separator, submenu or Exit
    std::string hint;                 // shortcut shown at the right (display only)
    std::string group;                // "sort" or "size" for a view choice
    std::string code;                 // the choice's code
    std::vector<MenuItem> children;   // a submenu
};

struct Menu {
    std::string text;
    std::vector<MenuItem> items;
};

// build_menu: File, View, Help. with_about adds the About item (Windows only).
std::vector<Menu> build_menu(bool with_about);

// HINTS: the hint of an item text, empty when it has none.
std::string hint_for(const std::string& item_text);

// What menuState() reports.
struct PageState {
    std::string sort;
    std::string size;
    std::string file;
    bool dirty = false;
    bool operator==(const PageState&) const = default;
};
// nullopt when the text is not a JSON object.
std::optional<PageState> parse_menu_state(const std::string& json_text);

// "Cuelark v0.9.15", or "*Gala.lrk – Cuelark v0.9.15" for a dirty show in .../Gala.lrk.
std::string window_title(const std::string& version, const PageState& state);

// The last path element after "/" or "\".
std::string file_name_of(const std::string& path);

}  // namespace desktop
