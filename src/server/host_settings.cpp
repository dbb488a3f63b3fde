/*
 * Loads and saves the small JSON settings of the data folder, checks view changes before they are
 * merged, and reads the bundled documents. The functions share no state: each works on the folder
 * or the Json it is given. Loading falls back to defaults where a value is missing or unusable,
 * but load_view lays the file over default_view unchecked, while merge_view_patch lets in only
 * known values and keys that pass view_key_ok. The save functions report failure as false;
 * load_pairing_token may itself write, when it finds no usable token.
 */
#include "server/host_settings.h"

#include <unistd.h>

#include "common/settings_file.h"
#include "common/text.h"
#include "server/access.h"

namespace server {

Json default_view() {
    Json v = Json::object();
    v["hidden"] = Json::array();
    v["order"] = Json::array();
    v["size"] = "m";
    v["sortMode"] = "custom";
    // An empty list means no type filter; merge_view_patch stores "all" in this form.
    v["type"] = Json::array();
    return v;
}

Json load_view(const std::filesystem::path& data_dir) {
    Json view = default_view();
    Json file = common::read_settings(data_dir / "view.json");
    // Whole top-level values are replaced, not merged: a file of {"size": "l"} changes size and
    // leaves the other defaults. Keys without a default are carried along too.
    if (file.is_object())
        for (auto it = file.begin(); it != file.end(); ++it) view[it.key()] = it.value();
    return view;
}

std::string load_host_label(const std::filesystem::path& data_dir) {
    Json file = common::read_settings(data_dir / "host_label.json");
    if (!file.is_object()) return "";
    // A missing name becomes null and ends as an empty label; a name of another type is kept as
    // its JSON text, so 12 becomes "12".
    Json name = file.value("name", Json());
    std::string text;
    if (name.is_string()) text = name.get<std::string>();
    else if (!name.is_null()) text = common::dump_json(name);
    // Trimming comes before the cut, so leading spaces do not use up the 40 characters.
    return common::cut_chars(common::trim(text), HOST_LABEL_MAX);
}

std::string machine_host_name() {
    // The zeroed buffer and the one byte held back keep the name terminated even if gethostname
    // fills all the space it is given.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::string host_label(const std::string& stored, bool demo) {
    if (!stored.empty()) return stored;
    return demo ? "Host Name" : machine_host_name();
}

}  // namespace server

namespace server {

bool view_key_ok(const Json& key) {
    if (!key.is_string()) return false;
    const std::string& s = key.get_ref<const std::string&>();
    size_t n = 0;
    size_t i = 0;
    // next_code_point moves i past one character, so n counts characters, not bytes: 64 two-byte
    // letters pass although they take 128 bytes. An empty key skips the loop and fails the lower
    // bound.
    while (i < s.size()) {
        char32_t cp = common::next_code_point(s, i);
        if (!(common::is_letter_or_digit(cp) || cp == '_' || cp == '.' || cp == ':' || cp == '*' || cp == '-')) return false;
        ++n;
    }
    return n >= 1 && n <= 64;
}

namespace {

Json valid_keys(const Json& list) {
    Json out = Json::array();
    for (const auto& k : list) {
        // The limit counts accepted keys only; invalid entries are skipped without using it up,
        // and duplicates stay.
        if (out.size() >= VIEW_KEYS_MAX) break;
        if (view_key_ok(k)) out.push_back(k);
    }
    return out;
}

}  // namespace

bool merge_view_patch(Json& view, const Json& patch) {
    if (!patch.is_object()) return false;
    // Values that are not strings are refused here, so a field with a wrong type or an unknown
    // word leaves the view's current value in place. The merge still returns true then.
    auto one_of = [](const Json& v, std::initializer_list<const char*> allowed) {
        if (!v.is_string()) return false;
        for (const char* a : allowed)
            if (v == a) return true;
        return false;
    };
    if (auto it = patch.find("size"); it != patch.end() && one_of(*it, {"s", "m", "l", "a"})) view["size"] = *it;
    if (auto it = patch.find("sortMode");
        it != patch.end() && one_of(*it, {"custom", "alert", "name", "device", "rf", "batt"}))
        view["sortMode"] = *it;
    if (auto it = patch.find("type"); it != patch.end()) {
        if (it->is_array()) {
            // Unknown entries are dropped: ["mic", "x"] stores ["mic"]. A list with no known entry
            // stores [], which lifts the filter, whereas an unknown single word changes nothing.
            Json types = Json::array();
            for (const auto& t : *it)
                if (one_of(t, {"mic", "iem", "batt"})) types.push_back(t);
            view["type"] = types;
        } else if (*it == "all") {
            view["type"] = Json::array();
        } else if (one_of(*it, {"mic", "iem", "batt"})) {
            view["type"] = Json::array({*it});
        }
    }
    // The list sent replaces the stored one whole, so a patch has to carry the complete order or
    // hidden list; an empty array clears it.
    if (auto it = patch.find("order"); it != patch.end() && it->is_array()) view["order"] = valid_keys(*it);
    if (auto it = patch.find("hidden"); it != patch.end() && it->is_array()) view["hidden"] = valid_keys(*it);
    return true;
}

bool load_update_pref(const std::filesystem::path& data_dir) {
    Json file = common::read_settings(data_dir / "update.json");
    if (!file.is_object()) return true;
    auto on = file.find("on");
    if (on == file.end() || on->is_null()) return true;
    // Values other than a boolean are judged by whether they are empty or zero: 0, "" and [] mean
    // off, while the text "false" means on.
    if (on->is_boolean()) return on->get<bool>();
    if (on->is_number()) return on->get<double>() != 0;
    if (on->is_string()) return !on->get<std::string>().empty();
    return !on->empty();
}

bool save_host_label_file(const std::filesystem::path& data_dir, const std::string& label) {
    return common::write_settings(data_dir / "host_label.json", Json{{"name", label}});
}

bool save_update_pref(const std::filesystem::path& data_dir, bool on) {
    return common::write_settings(data_dir / "update.json", Json{{"on", on}});
}

std::string load_pairing_token(const std::filesystem::path& data_dir) {
    const auto file = data_dir / "remote_token.json";
    Json stored = common::read_settings(file);
    if (stored.is_object()) {
        auto t = stored.find("token");
        // A token that is too short is treated like a missing one and replaced, so phones paired
        // with it must pair again.
        if (t != stored.end() && t->is_string() && common::char_count(t->get<std::string>()) >= TOKEN_MIN_CHARS)
            return t->get<std::string>();
    }
    std::string token = new_token();
    // The token is kept before it is returned, so none is handed out that the next start could not
    // read back.
    common::keep_settings(file, Json{{"token", token}});
    return token;
}

std::optional<std::string> read_doc(const std::filesystem::path& resource_dir, const std::string& name) {
    // The name only selects one of three fixed files and never becomes part of the path, so a
    // request cannot reach other files.
    const char* file = name == "guide" ? "USER_GUIDE.md" : name == "privacy" ? "PRIVACY.md" : name == "eula" ? "EULA.md" : nullptr;
    if (!file) return std::nullopt;
    auto text = common::read_file(resource_dir / file);
    if (!text) return std::nullopt;
    // The doc route declares this text as UTF-8, so invalid bytes in the file must not get
    // through.
    return common::to_valid_utf8(*text, true);
}

}  // namespace server
