/*
 * Builds the menu bar as a tree of plain values, and turns the state text reported by the page
 * into a PageState and a window title. build_menu makes a fresh tree on each call; a view choice
 * gets its page script and its code from the same ViewChoice entry, which keeps the two in step.
 * parse_menu_state reads the page's JSON, and window_title uses the resulting file and dirty flag.
 */
#include "desktop/menu.h"

#include <map>

#include "common/json.h"

namespace desktop {

const std::vector<ViewChoice>& sort_choices() {
    static const std::vector<ViewChoice> v = {
        {"Custom (drag)", "custom"}, {"Alerts first", "alert"},          {"Name", "name"},
        {"Device", "device"},        {"RF low\u2192high", "rf"},          {"Battery low\u2192high", "batt"},
    };
    return v;
}

const std::vector<ViewChoice>& size_choices() {
    static const std::vector<ViewChoice> v = {
        {"Small", "s"}, {"Medium", "m"}, {"Large", "l"}, {"Auto-fit (fill screen)", "a"},
    };
    return v;
}

std::string hint_for(const std::string& item_text) {
    static const std::map<std::string, std::string> hints = {
        {"Sort", "S"},           {"Card size", "Z"},      {"Keyboard shortcuts", "?"},
        {"New show", "Ctrl+N"},  {"Open\u2026", "Ctrl+O"}, {"Save", "Ctrl+S"},
        {"Save As\u2026", "Ctrl+Shift+S"}, {"Print channel sheet\u2026", "Ctrl+P"},
    };
    // The lookup goes by the exact item text, so renaming an item without its key here drops the
    // hint.
    auto it = hints.find(item_text);
    return it == hints.end() ? "" : it->second;
}

namespace {

MenuItem command_item(const std::string& text, const std::string& call) { return {text, call, hint_for(text), "", "", {}}; }
// A separator is an item with every field empty.
MenuItem separator_item() { return {}; }

MenuItem choice_items(const std::string& text, const std::string& group, const char* function,
                      const std::vector<ViewChoice>& choices) {
    MenuItem sub = command_item(text, "");
    // Under Sort, the entry "Alerts first" gives the script setSort('alert'), group "sort" and
    // code "alert". The code goes between the quotes unescaped, so it must hold no apostrophe or
    // backslash.
    for (const auto& c : choices)
        sub.children.push_back({c.text, std::string(function) + "('" + c.code + "')", "", group, c.code, {}});
    return sub;
}

}  // namespace

std::vector<Menu> build_menu(bool with_about) {
    Menu file{"File",
              {command_item("New show", "fileNew()"), command_item("Open\u2026", "fileOp('/show/open')"),
               command_item("Save", "fileOp('/show/save')"), command_item("Save As\u2026", "fileOp('/show/saveas')"), separator_item(),
               command_item("Export timeline (CSV)\u2026", "exportCsv()"), command_item("Print channel sheet\u2026", "printSheet()"),
               separator_item(), command_item(EXIT_ITEM, "")}};
    Menu view{"View",
              {choice_items("Sort", "sort", "setSort", sort_choices()),
               choice_items("Card size", "size", "setSize", size_choices()), separator_item(),
               command_item("Hidden cards\u2026", "openHidden()"), separator_item(), command_item("Event log\u2026", "openEventLog()")}};
    Menu help{"Help",
              {command_item("User Guide", "openDoc('guide')"), command_item("Keyboard shortcuts", "openKeys()"),
               command_item("Privacy Policy", "openDoc('privacy')"), command_item("License (EULA)", "openDoc('eula')")}};
    if (with_about) {
        help.items.push_back(separator_item());
        help.items.push_back(command_item("About Cuelark", "openAbout()"));
    }
    return {file, view, help};
}

std::optional<PageState> parse_menu_state(const std::string& json_text) {
    Json j = common::parse_json(json_text);
    if (!j.is_object()) return std::nullopt;
    // A key that is missing or not a string reads as empty, so a partial report still gives a
    // state.
    auto text = [&j](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    PageState s;
    s.sort = text("sort");
    s.size = text("size");
    s.file = text("file");
    auto dirty = j.find("dirty");
    // Only the JSON value true counts; 1 or "true" leaves the flag false.
    s.dirty = dirty != j.end() && dirty->is_boolean() && dirty->get<bool>();
    return s;
}

std::string file_name_of(const std::string& path) {
    // Both separators are cut on every system, so C:\Shows\Gala.lrk gives Gala.lrk; a path ending
    // in one gives an empty name.
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string window_title(const std::string& version, const PageState& state) {
    std::string plain = "Cuelark v" + version;
    // Without a file the dirty flag does not show.
    if (state.file.empty()) return plain;
    return (state.dirty ? "*" : "") + file_name_of(state.file) + " \u2013 " + plain;
}

}  // namespace desktop
